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

// Bytes of the frames taken.
std::size_t bytes_of(const StreamSource::Taken& taken) {
  std::size_t n = 0;
  for (const auto& piece : taken.pieces) n += piece->size();
  return n;
}

// Three readers of one burst: one that keeps up, one whose connection took a part and is still
// writing it, one that never took anything. What a connection took counts until it takes again.
TEST(EventHub, AReaderTooFarBehindIsCutOffWhileOneThatKeepsUpGoesOn) {
  EventHub hub;
  auto keeps_up = hub.subscribe();
  auto writing = hub.subscribe();
  auto stalled = hub.subscribe();
  std::atomic<int> stalled_wakes = 0;
  stalled->on_more([&] { ++stalled_wakes; });

  const std::string payload(64 * 1024, 'x');
  const std::size_t frame = sse_frame("big", payload).size();
  const std::size_t fits = EventHub::MAX_QUEUED_BYTES / frame;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fits + 8; ++i) {
    ASSERT_TRUE(hub.emit("big", payload));
    auto taken = keeps_up->take();
    kept += bytes_of(taken);
    ASSERT_FALSE(taken.ended) << i;
    if (i == fits / 2) (void)writing->take();
    if (i == fits - 1) {
      EXPECT_FALSE(writing->cut_off());
      EXPECT_FALSE(stalled->cut_off());
    }
  }
  EXPECT_FALSE(keeps_up->cut_off());
  EXPECT_GE(kept, (fits + 8) * frame);
  for (auto* cut : {&writing, &stalled}) {
    EXPECT_TRUE((*cut)->cut_off());
    // Its backlog is let go at once; nothing more comes.
    auto rest = (*cut)->take();
    EXPECT_TRUE(rest.ended);
    EXPECT_TRUE(rest.pieces.empty());
  }
  // The connection hears of the cut even while it waits for its write.
  EXPECT_GE(stalled_wakes.load(), 1);

  // One frame for every stream, not a copy each.
  auto late = hub.subscribe();
  ASSERT_TRUE(hub.emit("small", "1"));
  auto a = keeps_up->take();
  auto b = late->take();
  ASSERT_EQ(a.pieces.size(), 1u);
  ASSERT_EQ(b.pieces.size(), 2u);  // the greeting, then the event
  EXPECT_EQ(a.pieces[0].get(), b.pieces[1].get());
  EXPECT_EQ(*a.pieces[0], "event: small\ndata: 1\n\n");
}

}  // namespace
}  // namespace tvl::platform::bridge
