#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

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

  // From now on `on_ready` runs on the loop whenever `fd` can be read, between tasks, so that a
  // stream of them cannot hold it back; it must read what is there. One descriptor, watched for
  // the loop's whole life; the caller keeps it open until run() has returned.
  Status watch(int fd, std::function<void()> on_ready);

  bool on_loop_thread() const;
  bool ended() const;

 private:
  void wake();
  // Waits up to `timeout_ms` (-1: without limit) for a post, a quit or the watched descriptor.
  void wait_watched(int wake_fd, int watched_fd, int timeout_ms);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::thread::id thread_;
  bool ended_ = false;
  // With a watched descriptor the loop waits in poll(2), and posts and quits wake it here.
  UniqueFd wake_;
  int watched_ = -1;
  std::function<void()> on_ready_;
};

}  // namespace tvl::platform
