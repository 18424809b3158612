#include "platform/shell_loop.hpp"

namespace tvl::platform {

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!ended_ && !exit_code_) {
      tasks_.push_back(std::move(task));
      cv_.notify_one();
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
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
      if (exit_code_) break;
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
