/*
 * Runs posted tasks one at a time on the thread that called run, until quit sets an exit code.
 * Until watch installs an eventfd, the loop sleeps on the condition variable; after that it polls
 * the eventfd together with the watched descriptor, and post and quit write to the eventfd to wake
 * it. The first quit code wins.
 */
#include "platform/shell_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tvl::platform {

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Refused as soon as an exit code is set, not only once the loop has ended.
    if (!ended_ && !exit_code_) {
      tasks_.push_back(std::move(task));
      cv_.notify_one();
      wake();
      return;
    }
  }
  // Destroyed outside the lock: a task's captures may post or reply when they go.
  task = nullptr;
}

int MainLoop::run() {
  {
    std::lock_guard lock(mu_);
    thread_ = std::this_thread::get_id();
  }
  for (;;) {
    int wake_fd = -1, watched = -1;
    bool pending = false;
    {
      std::unique_lock lock(mu_);
      if (!wake_.valid()) cv_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
      wake_fd = wake_.get();
      watched = watched_;
      pending = exit_code_.has_value() || !tasks_.empty();
    }
    // With a task or an exit already pending, the poll uses timeout 0 and does not block.
    if (wake_fd >= 0) wait_watched(wake_fd, watched, pending ? 0 : -1);
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      // An exit code stops the loop even with tasks left; they go to dropped and are destroyed
      // after the lock is released.
      if (exit_code_) break;
      if (tasks_.empty()) continue;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    dropped.swap(tasks_);
    code = *exit_code_;
  }
  return code;
}

void MainLoop::quit(int code) {
  std::lock_guard lock(mu_);
  if (!exit_code_) exit_code_ = code;
  cv_.notify_all();
  wake();
}

Status MainLoop::watch(int fd, std::function<void()> on_ready) {
  // Created before the lock is taken; a second watch fails, and its eventfd is closed.
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return fail(std::error_code(errno, std::generic_category()).message());
  std::lock_guard lock(mu_);
  if (wake_.valid()) return fail("the main loop already watches a descriptor");
  wake_ = std::move(wake);
  watched_ = fd;
  on_ready_ = std::move(on_ready);
  // A loop waiting on its condition goes over to poll.
  cv_.notify_all();
  return {};
}

void MainLoop::wake() {
  if (!wake_.valid()) return;
  const std::uint64_t one = 1;
  // A full counter is still readable, which is all a wake needs.
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void MainLoop::wait_watched(int wake_fd, int watched_fd, int timeout_ms) {
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {watched_fd, POLLIN, 0}};
  // An interrupted wait only means looking again.
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  if (fds[0].revents != 0) {
    std::uint64_t count = 0;
    // Reading resets the counter to zero, so one read answers any number of wakes.
    [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
  }
  if (fds[1].revents != 0) on_ready_();
}

bool MainLoop::on_loop_thread() const {
  std::lock_guard lock(mu_);
  return thread_ == std::this_thread::get_id();
}

bool MainLoop::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace tvl::platform
