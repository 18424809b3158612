/*
 * Checks that acquiring a guard under an identifier makes the first caller the owner. A later
 * acquire hands its arguments and working folder to the owner over a socket in XDG_RUNTIME_DIR.
 * acquire returns an error on failure, a guard for the first instance, and an empty value for a
 * later one.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "support/environment.hpp"
#include "support/temp_dir.hpp"

namespace tvl::platform {
namespace {

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_RUNTIME_DIR", tmp_.path().string()); }
  test::TempDir tmp_;
  test::ScopedEnvironment env_;
};

TEST_F(SingleInstance, LaterStartHandsItsArgumentsAndFolderToTheRunningOne) {
  auto first = SingleInstanceGuard::acquire("com.tovrel.test", {{"app"}, "/"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  // The socket is named after the identifier, directly in the runtime folder.
  EXPECT_EQ((**first)->socket_path(), tmp_ / "com.tovrel.test.sock");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondInstance> received;
  (**first)->listen([&](SecondInstance other) {
    // The callback may run off the test thread, so received is guarded by mu and the test waits on
    // cv.
    std::lock_guard lock(mu);
    received.push_back(std::move(other));
    cv.notify_all();
  });

  // Returns only once the running instance has taken the hand-over.
  auto second =
      SingleInstanceGuard::acquire("com.tovrel.test", {{"app", "--background", "a b"}, "/some/where"});
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_FALSE(second->has_value());

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"app", "--background", "a b"}));
  EXPECT_EQ(received[0].cwd, "/some/where");
}

TEST_F(SingleInstance, AnotherIdentifierOrAnEndedInstanceDoesNotCount) {
  {
    auto first = SingleInstanceGuard::acquire("com.tovrel.one", {});
    ASSERT_TRUE(first && first->has_value());
    // A different identifier gets its own guard while the first is still held.
    auto other = SingleInstanceGuard::acquire("com.tovrel.two", {});
    ASSERT_TRUE(other && other->has_value());
  }
  // The lock went with the guard; a socket file left behind is replaced.
  auto again = SingleInstanceGuard::acquire("com.tovrel.one", {});
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_TRUE(again->has_value());
}

TEST_F(SingleInstance, FallsBackToTheDataDirectory) {
  env_.set("XDG_RUNTIME_DIR", std::nullopt);
  env_.set("XDG_DATA_HOME", tmp_.path().string());
  EXPECT_EQ(single_instance_dir(), tmp_ / "Tovrel" / "TVL");
  // A relative XDG_RUNTIME_DIR is ignored just as an unset one is, and the folder falls back to
  // Tovrel/TVL under XDG_DATA_HOME.
  env_.set("XDG_RUNTIME_DIR", "relative/dir");
  EXPECT_EQ(single_instance_dir(), tmp_ / "Tovrel" / "TVL");
}

}  // namespace
}  // namespace tvl::platform
