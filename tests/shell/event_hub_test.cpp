#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/bridge/event_hub.hpp"

namespace tvl::platform::bridge {
namespace {

using namespace std::chrono_literals;

// Streams end while events go out from two threads, as pages close while downloads report. An
// emitter's copy of a stream may then be the last one, and the stream ends on that thread while
// the hub is busy with another. A hang here shows as the test's time-out.
TEST(EventHubStress, StreamsOpenAndCloseWhileTwoThreadsEmit) {
  EventHub hub;
  std::atomic<bool> done = false;
  std::atomic<bool> emit_failed = false;
  auto emitter = [&] {
    while (!done.load()) {
      if (!hub.emit("tick", "1")) emit_failed = true;
    }
  };
  std::thread a(emitter);
  std::thread b(emitter);

  std::vector<std::shared_ptr<StreamSource>> open;
  bool refused = false;
  long cycled = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (!refused && (cycled < 5000 || std::chrono::steady_clock::now() < until)) {
    auto stream = hub.subscribe();
    refused = stream == nullptr;
    open.push_back(std::move(stream));
    if (open.size() > 4) {
      open.erase(open.begin());
      ++cycled;
    }
  }
  open.clear();
  done = true;
  a.join();
  b.join();
  std::printf("streams opened and closed while two threads emitted: %ld\n", cycled);

  EXPECT_FALSE(refused);
  EXPECT_FALSE(emit_failed);
  // Every stream that ended left the hub: all its places are free again.
  for (std::size_t i = 0; i < EventHub::MAX_STREAMS; ++i) {
    open.push_back(hub.subscribe());
    ASSERT_NE(open.back(), nullptr) << i;
  }
  EXPECT_EQ(hub.subscribe(), nullptr);
}

}  // namespace
}  // namespace tvl::platform::bridge
