#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace tvl::engine {

namespace detail {

template <class T>
struct TaskState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> outcome;

  void finish(Result<T> r) {
    std::lock_guard lock(mu);
    outcome.emplace(std::move(r));
    cv.notify_all();
  }
};

// Text of an exception that escaped a task.
std::string describe_current_exception();

}  // namespace detail

// Handle of a spawned task. Dropping or detaching it leaves the task running on its own.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool joinable() const { return state_ != nullptr; }
  void detach() { state_.reset(); }

  bool is_finished() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->outcome.has_value();
  }

  // Waits for the task. The value is the task's own; an error means the task ended abnormally
  // (an exception escaped it, or it could not be started) and describes how.
  Result<T> join() {
    if (!state_) return fail("task handle is not joinable");
    auto state = std::move(state_);
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->outcome.has_value(); });
    return std::move(*state->outcome);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Tasks are plain threads: each owns its thread, so blocking file work simply runs where it stands.
class Runtime {
 public:
  template <class F>
  static JoinHandle<std::invoke_result_t<std::decay_t<F>>> spawn(F&& fn) {
    using T = std::invoke_result_t<std::decay_t<F>>;
    auto state = std::make_shared<detail::TaskState<T>>();
    auto body = [state, fn = std::forward<F>(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          state->finish(Result<T>{});
        } else {
          state->finish(Result<T>(fn()));
        }
      } catch (...) {
        state->finish(fail(detail::describe_current_exception()));
      }
    };
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      state->finish(fail(std::string("could not start task: ") + e.what()));
    }
    return JoinHandle<T>(std::move(state));
  }
};

}  // namespace tvl::engine
