/*
 * give_back_free_memory calls glibc's malloc_trim and does nothing with other C libraries.
 * BackgroundTrim runs it on one worker thread, which talks to request() and the destructor through
 * mu_, due_ and stopping_.
 */
#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tvl::platform {

void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

BackgroundTrim::~BackgroundTrim() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BackgroundTrim::request() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  due_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_one();
}

void BackgroundTrim::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return due_ || stopping_; });
    if (stopping_) return;
    due_ = false;
    // The lock is let go during the trim, so request() never blocks on it.
    lock.unlock();
    give_back_free_memory();
    lock.lock();
  }
}

}  // namespace tvl::platform
