#include "platform/end_signals.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace tvl::platform {
namespace {

void (*action_of(int signo))(int) {
  struct sigaction now {};
  ::sigaction(signo, nullptr, &now);
  return now.sa_handler;
}

TEST(EndSignals, ArriveOnTheDescriptorOnceThenTheirOwnActionsAreBack) {
  struct sigaction old_int {};
  ::sigaction(SIGINT, nullptr, &old_int);
  // Started as a background job, whose SIGINT is ignored: that one stays ignored.
  ::signal(SIGINT, SIG_IGN);
  {
    auto routed = EndSignals::route();
    ASSERT_TRUE(routed) << routed.error().full();
    EXPECT_FALSE(EndSignals::route()) << "one routing at a time";
    EndSignals& signals = **routed;
    EXPECT_EQ(action_of(SIGINT), SIG_IGN);
    ::raise(SIGINT);
    EXPECT_FALSE(signals.take());

    ::raise(SIGTERM);
    ::raise(SIGTERM);
    EXPECT_TRUE(signals.take());
    EXPECT_FALSE(signals.take()) << "both were read as one";
    // A further SIGTERM would now end the program.
    EXPECT_EQ(action_of(SIGTERM), SIG_DFL);
  }
  EXPECT_EQ(action_of(SIGINT), SIG_IGN);
  ::sigaction(SIGINT, &old_int, nullptr);
  EXPECT_TRUE(EndSignals::route()) << "routed again once the first has gone";
}

}  // namespace
}  // namespace tvl::platform
