#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tvl::platform {

// The main thread's task queue: tasks posted from any thread run one after another on the thread
// that called run(), until quit() is called.
class MainLoop {
 public:
  // Tasks posted after the loop has ended are dropped without running.
  void post(std::function<void()> task);

  // Runs tasks until quit(); gives the exit code of the first quit.
  int run();

  // Ends the loop after the task that is running; callable from any thread and from tasks.
  void quit(int code);

  bool on_loop_thread() const;
  bool ended() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::thread::id thread_;
  bool ended_ = false;
};

}  // namespace tvl::platform
