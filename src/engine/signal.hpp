#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tvl::engine {

// Change notification: a counter that only grows. Subscribers remember the last value they took
// and wake when it moves. Wake hooks let a waiter that is not on the condition variable (an HTTP
// transfer polling its sockets) be interrupted too.
class Signal {
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t counter = 0;
    std::uint64_t next_hook_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;
  };

 public:
  using Clock = std::chrono::steady_clock;

  class Subscription {
   public:
    // A change since the value this subscription last took.
    bool has_changed() const;
    // Takes the current value, so that earlier changes no longer count.
    void mark_seen();
    // Waits until a change or the deadline; a change is taken and gives true.
    bool wait_until(Clock::time_point deadline);
    bool wait_for(Clock::duration timeout) { return wait_until(Clock::now() + timeout); }

    // Calls `hook` on every later raise until the returned guard is dropped. The hook runs
    // under the channel's lock: it must be quick and must not touch this signal.
    class HookGuard {
     public:
      HookGuard() = default;
      HookGuard(HookGuard&& other) noexcept;
      HookGuard& operator=(HookGuard&& other) noexcept;
      HookGuard(const HookGuard&) = delete;
      HookGuard& operator=(const HookGuard&) = delete;
      ~HookGuard();

     private:
      friend class Subscription;
      HookGuard(std::shared_ptr<Channel> channel, std::uint64_t id) : channel_(std::move(channel)), id_(id) {}
      void release();
      std::shared_ptr<Channel> channel_;
      std::uint64_t id_ = 0;
    };
    [[nodiscard]] HookGuard add_wake_hook(std::function<void()> hook);

   private:
    friend class Signal;
    Subscription(std::shared_ptr<Channel> channel, std::uint64_t seen)
        : channel_(std::move(channel)), seen_(seen) {}
    std::shared_ptr<Channel> channel_;
    std::uint64_t seen_;
  };

  Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Increments the counter, wakes every waiter and runs every hook.
  void raise();
  std::uint64_t value() const;
  // A subscription that counts changes from now on.
  Subscription subscribe() const;

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace tvl::engine
