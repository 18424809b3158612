#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tvl::platform {

// Hands the heap's free pages back to the system. The allocator keeps them otherwise, spread over
// the arenas of threads that have ended, and what a long list's reply, a stalled reader's backlog
// or thousands of records changed at once freed would stay with the program for good.
void give_back_free_memory();

// Gives free memory back on a thread of its own, started on the first request: a trim after many
// small pieces were freed takes a good part of a second, which the server's loop must not wait
// for. Requests made while a trim runs are served by one more.
class BackgroundTrim {
 public:
  BackgroundTrim() = default;
  ~BackgroundTrim();
  BackgroundTrim(const BackgroundTrim&) = delete;
  BackgroundTrim& operator=(const BackgroundTrim&) = delete;

  void request();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tvl::platform
