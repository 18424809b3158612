#include "platform/shell_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tvl::platform
