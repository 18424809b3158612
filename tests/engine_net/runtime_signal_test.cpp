/*
 * Checks the task runtime and the signal. Join hands back a task's value, or an error describing
 * its exception. A task keeps running after its handle is dropped or detached. A subscription
 * counts raises, so a raise made before a wait is not lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "engine/runtime.hpp"
#include "engine/signal.hpp"

namespace tvl::engine {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, JoinGivesTheTaskValueOrDescribesAnAbnormalEnd) {
  auto value = Runtime::spawn([] { return 42; });
  // The return type is spelled out as int so the throwing task still has a value type; join
  // reports its exception as an error instead of rethrowing it.
  auto thrown = Runtime::spawn([]() -> int { throw std::runtime_error("boom"); });
  auto nothing = Runtime::spawn([] {});

  auto v = value.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 42);
  auto t = thrown.join();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().outer(), "task ended with an exception: boom");
  EXPECT_TRUE(nothing.join().has_value());
  // A handle joins only once: afterwards it is not joinable, and a second join yields an error.
  EXPECT_FALSE(value.joinable());
  EXPECT_FALSE(value.join().has_value());
}

TEST(Runtime, TaskOutlivesItsDroppedOrDetachedHandle) {
  std::promise<void> release;
  // One shared gate holds both tasks until their handles are gone, so results can only arrive
  // after the drop and the detach.
  auto gate = release.get_future().share();
  std::promise<int> finished_dropped, finished_detached;
  auto result_dropped = finished_dropped.get_future();
  auto result_detached = finished_detached.get_future();
  {
    auto handle = Runtime::spawn([gate, p = std::move(finished_dropped)]() mutable {
      gate.wait();
      p.set_value(1);
    });
    EXPECT_FALSE(handle.is_finished());
  }
  auto detached = Runtime::spawn([gate, p = std::move(finished_detached)]() mutable {
    gate.wait();
    p.set_value(2);
  });
  detached.detach();
  EXPECT_FALSE(detached.joinable());
  release.set_value();
  // The ten-second bound makes a task that never ran fail the test instead of hanging it.
  ASSERT_EQ(result_dropped.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(result_detached.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result_dropped.get(), 1);
  EXPECT_EQ(result_detached.get(), 2);
}

TEST(Signal, RaiseBeforeTheWaitIsNotLostAndIsTakenOnce) {
  Signal signal;
  auto sub = signal.subscribe();
  EXPECT_FALSE(sub.has_changed());
  signal.raise();
  signal.raise();
  EXPECT_TRUE(sub.has_changed());
  // A deadline already reached still returns true because a change is pending.
  EXPECT_TRUE(sub.wait_until(Signal::Clock::now()));
  // Both raises were taken by the one wait.
  EXPECT_FALSE(sub.has_changed());
  EXPECT_FALSE(sub.wait_for(20ms));
  EXPECT_EQ(signal.value(), 2u);

  auto late = signal.subscribe();
  // A subscription taken after the raises starts at the current value.
  EXPECT_FALSE(late.has_changed());
}

TEST(Signal, RaiseFromAnotherThreadEndsAWaitEarly) {
  Signal signal;
  auto sub = signal.subscribe();
  const auto start = Signal::Clock::now();
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    signal.raise();
  });
  // The limit is far above the 50 ms delay; the check below requires the wait to end well before
  // it.
  EXPECT_TRUE(sub.wait_for(30s));
  raiser.join();
  EXPECT_LT(Signal::Clock::now() - start, 10s);
}

TEST(Signal, WakeHooksRunOnRaiseUntilTheirGuardIsDropped) {
  Signal signal;
  auto sub = signal.subscribe();
  std::atomic<int> calls{0};
  {
    auto guard = sub.add_wake_hook([&] { ++calls; });
    signal.raise();
    // Moving the guard keeps the hook; only destroying it at the block's end removes it, so the
    // last raise adds no call.
    auto moved = std::move(guard);
    signal.raise();
  }
  signal.raise();
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace tvl::engine
