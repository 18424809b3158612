#include "platform/shell_loop.hpp"

#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace tvl::platform {
namespace {

TEST(MainLoop, RunsPostedTasksInOrderOnItsThreadUntilQuit) {
  MainLoop loop;
  std::vector<int> seen;
  std::atomic<bool> all_on_loop = true;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&, i] {
        if (!loop.on_loop_thread()) all_on_loop = false;
        seen.push_back(i);
      });
    }
    loop.post([&] { loop.quit(3); });
    // Only the first exit code counts, and nothing after the quit runs.
    loop.post([&] { loop.quit(9); });
  });
  EXPECT_EQ(loop.run(), 3);
  poster.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(all_on_loop);
}

TEST(MainLoop, DropsTasksPostedAfterItEnded) {
  MainLoop loop;
  loop.post([&] { loop.quit(0); });
  EXPECT_EQ(loop.run(), 0);
  EXPECT_TRUE(loop.ended());
  // A dropped task is destroyed, so what it holds is released.
  auto held = std::make_shared<int>(1);
  bool ran = false;
  loop.post([held, &ran] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(MainLoop, AWatchedDescriptorGetsItsTurnBetweenTasksAndPostsStillWakeTheLoop) {
  MainLoop loop;
  UniqueFd ready(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(ready.valid());
  std::atomic<bool> handled = false;
  bool handled_on_loop = false;
  ASSERT_TRUE(loop.watch(ready.get(), [&] {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(ready.get(), &count, sizeof count);
    handled_on_loop = loop.on_loop_thread();
    handled = true;
  }));
  // A task that posts itself again and again until the descriptor has had its turn.
  std::function<void()> busy = [&] {
    if (!handled) loop.post(busy);
  };
  loop.post(busy);
  std::thread other([&] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(ready.get(), &one, sizeof one);
    while (!handled) std::this_thread::yield();
    // The loop has nothing left to do and waits; a post still reaches it.
    loop.post([&] { loop.quit(4); });
  });
  EXPECT_EQ(loop.run(), 4);
  other.join();
  EXPECT_TRUE(handled_on_loop);
}

}  // namespace
}  // namespace tvl::platform
