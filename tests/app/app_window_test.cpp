// The main window, close-to-tray, the hidden start, the single instance and events of the real
// program, seen through the bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app_process.hpp"
#include "db/download_store.hpp"

namespace tvl::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

// visible, minimized, focused
std::vector<bool> flags(AppProcess& app) {
  Json w = app.window();
  if (w.is_null()) return {};
  return {w["visible"].get<bool>(), w["minimized"].get<bool>(), w["focused"].get<bool>()};
}

bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(AppWindow, ASecondStartEndsWithZeroAndBringsTheWindowForward) {
  AppHome home;
  AppProcess first(home);
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
  ASSERT_EQ(first.post("/shell/minimize"), 200);
  ASSERT_EQ(first.post("/shell/close-request"), 200);  // to the tray
  ASSERT_EQ(flags(first), (std::vector<bool>{false, true, false}));

  // Its arguments are never looked at, not even --background.
  AppProcess second(home, {"--background"});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.stderr_text(), "");
  EXPECT_FALSE(std::filesystem::exists(second.info_path()));
  EXPECT_TRUE(eventually([&] { return flags(first) == std::vector<bool>{true, false, true}; }));
  EXPECT_TRUE(first.running());
}

TEST(AppWindow, OnlyTheExactBackgroundSwitchStartsHidden) {
  struct Case {
    const char* arg;
    bool visible;
  };
  for (const Case c : {Case{"--background", false}, Case{"--Background", true}, Case{"-background", true}}) {
    AppHome home;
    AppProcess app(home, {c.arg});
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    EXPECT_EQ(app.window()["visible"], c.visible) << c.arg;
    // The application runs either way.
    EXPECT_EQ(app.invoke("list_downloads").first, 200) << c.arg;
  }
}

TEST(AppWindow, ClosingHidesToTheTrayOrEndsTheProgram) {
  {
    AppHome home;
    AppProcess app(home);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    ASSERT_EQ(app.post("/shell/close-request"), 200);
    EXPECT_EQ(flags(app), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(app.running());
  }
  {
    AppHome home;
    write_file(home.settings_path(), R"({"close_to_tray": false})");
    AppProcess app(home);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    app.post("/shell/close-request");
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(app.stderr_text(), "");
  }
}

}  // namespace
}  // namespace tvl::test
