// The main window, close-to-tray, the hidden start, the single instance and events of the real
// program, seen through the bridge.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app_process.hpp"
#include "db/download_store.hpp"
#include "support/http_server.hpp"
#include "support/poll.hpp"

namespace tvl::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

// visible, minimized, focused
std::vector<bool> flags(AppProcess& app) {
  // A null answer becomes an empty vector, which equals none of the expected three-flag vectors.
  Json w = app.window();
  if (w.is_null()) return {};
  return {w["visible"].get<bool>(), w["minimized"].get<bool>(), w["focused"].get<bool>()};
}

// The first instance is minimized and then closed to the tray. A second start, even with
// --background, exits 0 without bridge info, and the first window becomes visible, restored and
// focused.
TEST(AppWindow, ASecondStartEndsWithZeroAndBringsTheWindowForward) {
  AppHome home;
  AppProcess first(home);
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
  ASSERT_EQ(first.post("/shell/minimize"), 200);
  ASSERT_EQ(first.post("/shell/close-request"), 200);  // to the tray
  // Closing after minimizing leaves minimized true; hiding to the tray does not restore the
  // window.
  ASSERT_EQ(flags(first), (std::vector<bool>{false, true, false}));

  // Its arguments are never looked at, not even --background.
  AppProcess second(home, {"--background"});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.stderr_text(), "");
  EXPECT_FALSE(std::filesystem::exists(second.info_path()));
  // Polled, since the first instance changes its window some time after the second start has
  // ended.
  EXPECT_TRUE(poll_until(5s, [&] { return flags(first) == std::vector<bool>{true, false, true}; }));
  EXPECT_TRUE(first.running());
}

TEST(AppWindow, OnlyTheExactBackgroundSwitchStartsHidden) {
  struct Case {
    const char* arg;
    bool visible;
  };
  // Only the exact spelling starts hidden; a different case or a single dash starts visible.
  for (const Case c : {Case{"--background", false}, Case{"--Background", true}, Case{"-background", true}}) {
    AppHome home;
    AppProcess app(home, {c.arg});
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    EXPECT_EQ(app.window()["visible"], c.visible) << c.arg;
    // The application runs either way.
    EXPECT_EQ(app.invoke("list_downloads").first, 200) << c.arg;
  }
}

// By default a close request hides the window, with all three flags false, and the program keeps
// running. With close_to_tray false in the settings, the same request ends the program with code
// 0.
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

// SIGTERM (a session that ends) and SIGINT (Ctrl-C) end the program as the tray's Quit does: a
// client still waiting gets its answer, the exit code is 0, and the next start finds the running
// download paused.
TEST(AppWindow, EndSignalsQuitAsTheTraysQuitDoes) {
  // slow.bin is 64 MiB at 256 KiB/s, about 256 seconds, so it is still downloading at the end.
  // silent.bin holds its HEAD answer 60 s, longer than the client's 30 s timeout, so only the
  // program ending can answer the pending add_download.
  HttpTestServer server;
  Route slow;
  slow.size = 64 * 1024 * 1024;
  slow.rate_limit_bps = 256 * 1024;
  server.route("/slow.bin", slow);
  Route silent;
  silent.size = 1024;
  silent.head_delay = 60s;
  server.route("/silent.bin", silent);

  struct Case {
    const char* what;
    std::function<void(AppProcess&)> end;
  };
  const Case cases[] = {
      {"SIGTERM", [](AppProcess& app) { app.send_signal(SIGTERM); }},
      {"SIGINT", [](AppProcess& app) { app.send_signal(SIGINT); }},
      {"tray Quit", [](AppProcess& app) { EXPECT_EQ(app.post("/shell/tray-menu/quit"), 200); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    AppHome home;
    AppProcess app(home);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    auto [code, created] = app.invoke("add_download", {{"url", server.url("/slow.bin")}});
    ASSERT_EQ(code, 200) << created;
    const std::string id = created["id"];
    const auto status = [&] {
      auto row = db::load_download(home.db_path(), id);
      return row && *row ? (*row)->status : "<none>";
    };
    ASSERT_TRUE(poll_until(5s, [&] { return status() == "downloading"; })) << status();

    // A command that waits on a server that does not answer.
    auto waiting = std::async(std::launch::async, [&] {
      httplib::Client client("127.0.0.1", app.port());
      client.set_read_timeout(30, 0);
      client.set_default_headers({{"Authorization", "Bearer " + app.token()}});
      auto res =
          client.Post("/invoke/add_download", json::dump_compact(Json{{"url", server.url("/silent.bin")}}),
                      "application/json");
      return res ? res->status : 0;
    });
    // Ending only after the server has seen the request ensures the command is really waiting.
    ASSERT_TRUE(poll_until(5s, [&] { return !server.requests_for("/silent.bin").empty(); }));

    c.end(app);
    // The waiting client must get 503 from the ending program, not time out.
    EXPECT_EQ(waiting.get(), 503);
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
    AppProcess again(home);
    ASSERT_TRUE(again.wait_ready()) << again.stderr_text();
    // The second start only has to become ready; the row on disk must then read paused.
    EXPECT_EQ(status(), "paused");
  }
}

// A paused row is resumed while a reader thread keeps the event stream open and collects its text
// under the mutex.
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
    // Returning false from the receiver stops reading once enough is set, but only when more data
    // arrives; killing the program closes the stream so join returns.
    sse.Get(("/events?token=" + app.token()).c_str(), [&](const char* data, std::size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      return !enough.load();
    });
  });
  auto has = [&](const std::string& text) {
    return poll_until(5s, [&] {
      std::lock_guard lock(mu);
      return received.find(text) != std::string::npos;
    });
  };
  // Waiting for the connected line makes sure the reader listens before the resume, so the update
  // cannot be sent before it subscribes.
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
