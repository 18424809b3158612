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
    write_text(home.settings_path(), R"({"close_to_tray": false})");
    AppProcess app(home);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    app.post("/shell/close-request");
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(app.stderr_text(), "");
  }
}

TEST(AppWindow, EventsReachTheEventStream) {
  AppHome home;
  ASSERT_TRUE(db::init_download_store(home.db_path()));
  db::DownloadRecord r;
  r.id = "paused-one";
  r.url = "http://127.0.0.1:9/file.bin";
  r.filename = "file.bin";
  r.save_path = (home.downloads() / "file.bin").string();
  r.status = "paused";
  r.created_at = r.updated_at = db::now_rfc3339();
  ASSERT_TRUE(db::insert_download(home.db_path(), r));

  AppProcess app(home);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  std::mutex mu;
  std::string received;
  std::atomic<bool> enough = false;
  std::thread reader([&] {
    httplib::Client sse("127.0.0.1", app.port());
    sse.set_read_timeout(20, 0);
    sse.Get(("/events?token=" + app.token()).c_str(), [&](const char* data, std::size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      return !enough.load();
    });
  });
  auto has = [&](const std::string& text) {
    return eventually([&] {
      std::lock_guard lock(mu);
      return received.find(text) != std::string::npos;
    });
  };
  ASSERT_TRUE(has(": connected"));
  // Resuming announces the changed row.
  auto [code, answer] = app.invoke("resume_download", {{"id", "paused-one"}});
  EXPECT_EQ(code, 200) << answer;
  EXPECT_TRUE(has("event: download-updated\ndata: {\"id\":\"paused-one\""));
  enough = true;
  // Ending the program closes the stream.
  app.kill();
  reader.join();
}

}  // namespace
}  // namespace tvl::test
