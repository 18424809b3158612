// The tray and the settings commands of the real program, through the bridge shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "app_browser/browser_session.hpp"
#include "support/http_server.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// The window state every "brought back" check expects.
const Json SHOWN = {
    {"visible", true}, {"minimized", false}, {"focused", true}, {"title", "Tovrel Download Manager"}};
// The per-user Run key; run_values reads it from the registry file the application writes.
const char* const RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// start is kept separate from SetUp so a test can pass environment variables, such as TVL_REG_EXE,
// before the launch.
class AppSession : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    app = std::make_unique<AppProcess>(home, std::vector<std::string>{}, std::move(env));
    ASSERT_TRUE(app->wait_ready()) << app->stderr_text();
  }

  // Minimised, then closed to the tray.
  void put_away() {
    // It is minimised first, so bringing it back must also undo the minimising.
    ASSERT_EQ(app->post("/shell/minimize"), 200);
    ASSERT_EQ(app->post("/shell/close-request"), 200);
    ASSERT_EQ(app->window()["visible"], false);
  }

  std::string status(const std::string& id) {
    for (const auto& r : app->invoke("list_downloads").second)
      if (r["id"] == id) return r["status"];
    return "<none>";
  }

  // Settings in force with one change.
  Json settings_with(const Json& changes) {
    // The full settings object is sent back, because a save gives every missing key its default,
    // as the partial save below shows.
    Json s = app->invoke("get_settings").second;
    for (const auto& [k, v] : changes.items()) s[k] = v;
    return s;
  }

  void TearDown() override {
    if (app) expect_no_sanitizer_report(app->stderr_text());
  }

  std::pair<int, Json> save(const Json& settings) {
    return app->invoke("save_settings", {{"settings", settings}});
  }

  Json run_values() {
    auto text = read_text(home.registry_path());
    auto registry = json::parse_strict(text);
    // A registry with no Run key and one whose Run key was emptied both come out as an empty
    // object.
    if (!registry || !registry->contains(RUN_KEY)) return Json::object();
    return (*registry)[RUN_KEY];
  }

  AppHome home;
  HttpTestServer server;
  std::unique_ptr<AppProcess> app;
};

// --- tray ---------------------------------------------------------------------------------

TEST_F(AppSession, LeftReleaseAndOpenBringTheWindowBack) {
  start();
  // Both the tray's left release and the menu's Open item bring the window back.
  for (const char* path : {"/shell/tray-click", "/shell/tray-menu/open"}) {
    put_away();
    EXPECT_EQ(app->post(path), 200) << path;
    EXPECT_TRUE(poll_until(10s, [&] { return app->window() == SHOWN; })) << path << app->window();
  }
}

TEST_F(AppSession, BrowserItemShowsTheWindowThenAsksForTheBrowserSettings) {
  start();
  EventStream events(*app);
  put_away();
  EXPECT_EQ(app->post("/shell/tray-menu/browser"), 200);
  // The event carries null data; the window state is checked right after, without polling.
  auto event = events.wait_for("open-browser-settings", 5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data, nullptr);
  // Shown on the main loop before the event went out.
  EXPECT_EQ(app->window(), SHOWN);
}

TEST_F(AppSession, PauseAllAndResumeAllActOnTheDownloads) {
  Route slow;
  slow.size = 4 * 1024 * 1024;
  // 4 MiB at 64 KiB/s takes about 64 s, so the download stays active for the whole test.
  slow.rate_limit_bps = 64 * 1024;
  server.route("/slow.bin", slow);
  start();
  auto [code, created] = app->invoke("add_download", {{"url", server.url("/slow.bin")}});
  ASSERT_EQ(code, 200) << created;
  const std::string id = created["id"];
  ASSERT_TRUE(poll_until(10s, [&] { return status(id) == "downloading"; })) << status(id);

  EXPECT_EQ(app->post("/shell/tray-menu/pause_all"), 200);
  EXPECT_TRUE(poll_until(10s, [&] { return status(id) == "paused"; })) << status(id);
  // A download whose workers are still stopping is left alone by a resume, so the item is used
  // again until the paused run has ended.
  EXPECT_TRUE(poll_until(20s, [&] {
    // Each post is checked, and each round waits 300 ms for the status to change.
    EXPECT_EQ(app->post("/shell/tray-menu/resume_all"), 200);
    return poll_until(300ms, [&] { return status(id) == "downloading"; });
  })) << status(id);
  // Nothing of this brings the window forward or away.
  EXPECT_EQ(app->window(), SHOWN);
}

TEST_F(AppSession, QuitEndsTheProgramAlsoWhenClosingGoesToTheTray) {
  start();
  // Closing goes to the tray by default, so only quit can end the program here.
  ASSERT_EQ(app->invoke("get_settings").second["close_to_tray"], true);
  put_away();
  EXPECT_TRUE(app->running());
  EXPECT_EQ(app->post("/shell/tray-menu/quit"), 200);
  // Quit ends the process with exit code 0.
  EXPECT_EQ(app->wait_exit(), 0);
}

// --- settings -----------------------------------------------------------------------------

TEST_F(AppSession, SavedSettingsAreBroughtIntoRangeEverywhere) {
  start();
  auto [code, saved] =
      save(settings_with({{"retry_delay_ms", 100}, {"default_connections", 64}, {"theme", "dark"}}));
  ASSERT_EQ(code, 200) << saved;
  EXPECT_EQ(saved["retry_delay_ms"], 250);
  EXPECT_EQ(saved["default_connections"], 32);
  EXPECT_EQ(app->invoke("get_settings").second, saved);
  auto file = json::parse_strict(read_text(home.settings_path()));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, saved);

  // A wrong type is refused before anything changes; a missing key takes its default.
  Json wrong = saved;
  // A string where a number belongs makes the whole save fail with 400, and nothing is changed.
  wrong["retry_count"] = "4";
  EXPECT_EQ(save(wrong).first, 400);
  EXPECT_EQ(app->invoke("get_settings").second, saved);
  Json partial = saved;
  partial.erase("theme");
  // The saved value was "dark", but a missing key takes its default "light".
  EXPECT_EQ(save(partial).second["theme"], "light");
}

TEST_F(AppSession, StartWithWindowsWritesAndRemovesTheRunValue) {
  start();
  // The Run value quotes the program's canonical path; the desktop entry's Exec line below does
  // not.
  const std::string data = "\"" + fs::canonical(built_app()).string() + "\" --background";
  // At log-in the desktop starts what the autostart entry says.
  const fs::path autostart = home.home() / ".config" / "autostart" / "TovrelDownloadManager.desktop";
  // Two rounds show a repeated enable writes the same Run value and desktop entry again.
  for (int round = 0; round < 2; ++round) {
    auto [code, saved] = save(settings_with({{"start_with_windows", true}}));
    ASSERT_EQ(code, 200) << saved;
    EXPECT_EQ(run_values(), (Json{{"TovrelDownloadManager", {{"type", "REG_SZ"}, {"data", data}}}})) << round;
    EXPECT_NE(read_text(autostart).find("\nExec=" + fs::canonical(built_app()).string() + " --background\n"),
              std::string::npos)
        << round;
  }
  for (int round = 0; round < 2; ++round) {
    // The second time there is no value to remove, which is no error.
    auto [code, saved] = save(settings_with({{"start_with_windows", false}}));
    EXPECT_EQ(code, 200) << saved;
    EXPECT_EQ(run_values(), Json::object()) << round;
    EXPECT_FALSE(fs::exists(autostart)) << round;
  }
}

TEST_F(AppSession, AFailingRegistryToolFailsTheSaveAfterTheSettingsAreInForce) {
  // /bin/false always exits with failure, so each registry step fails.
  start({{"TVL_REG_EXE", "/bin/false"}});
  auto [code, answer] = save(settings_with({{"start_with_windows", true}, {"retry_count", 7}}));
  EXPECT_EQ(code, 400);
  EXPECT_EQ(answer, (Json{{"error", "could not enable Start with Windows"}}));
  // The new values are in force in memory and in the file even though the save answered 400.
  EXPECT_EQ(app->invoke("get_settings").second["retry_count"], 7);
  EXPECT_EQ(json::parse_strict(read_text(home.settings_path())).value_or(Json())["retry_count"], 7);
}

TEST_F(AppSession, AnUnwritableSettingsFileKeepsTheNewValuesInMemory) {
  start();
  // A folder in its place: the replacement cannot be renamed over it.
  fs::remove(home.settings_path());
  // A non-empty folder in place of the file makes the final rename fail.
  fs::create_directories(home.settings_path() / "held");
  auto [code, answer] = save(settings_with({{"retry_count", 9}, {"start_with_windows", true}}));
  EXPECT_EQ(code, 400);
  EXPECT_EQ(answer, (Json{{"error", "write TVL settings"}}));
  // The new value stays in memory even though the file could not be written.
  EXPECT_EQ(app->invoke("get_settings").second["retry_count"], 9);
  // It ended before the Run value.
  EXPECT_EQ(run_values(), Json::object());
}

TEST_F(AppSession, AnUncreatableDownloadRootChangesNothing) {
  start();
  const Json before = app->invoke("get_settings").second;
  const std::string file_before = read_text(home.settings_path());
  // A folder cannot be made below a plain file, so the new download root cannot be created.
  write_text(home.root() / "plain-file", "");
  auto [code, answer] = save(settings_with(
      {{"download_root", (home.root() / "plain-file" / "below").string()}, {"retry_count", 9}}));
  EXPECT_EQ(code, 400);
  EXPECT_EQ(answer, (Json{{"error", "create TovDownloadManager folder"}}));
  // This failure comes before anything is applied, unlike the two tests above: memory and file are
  // unchanged.
  EXPECT_EQ(app->invoke("get_settings").second, before);
  EXPECT_EQ(read_text(home.settings_path()), file_before);
}

TEST_F(AppSession, RaisingTheLimitStartsWaitingDownloadsDuringTheSave) {
  Route slow;
  slow.size = 4 * 1024 * 1024;
  slow.rate_limit_bps = 64 * 1024;
  for (const char* p : {"/w1.bin", "/w2.bin", "/w3.bin"}) server.route(p, slow);
  start();
  // With a limit of 1, the second and third downloads must wait in the queue.
  ASSERT_EQ(save(settings_with({{"max_active_downloads", 1}})).first, 200);
  std::vector<std::string> ids;
  for (const char* p : {"/w1.bin", "/w2.bin", "/w3.bin"}) {
    auto [code, created] = app->invoke("add_download", {{"url", server.url(p)}});
    ASSERT_EQ(code, 200) << created;
    ids.push_back(created["id"]);
  }
  auto count = [&](const std::string& word) {
    return std::ranges::count_if(ids, [&](const std::string& id) { return status(id) == word; });
  };
  ASSERT_TRUE(poll_until(10s, [&] { return count("downloading") == 1 && count("queued") == 2; }));
  // The pause checks that the queued downloads do not start on their own before the save.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(count("queued"), 2) << "waiting downloads started without the save";

  ASSERT_EQ(save(settings_with({{"max_active_downloads", 3}})).first, 200);
  // Raising the limit to 3 starts both waiting downloads.
  EXPECT_TRUE(poll_until(10s, [&] { return count("downloading") == 3; }));
}

}  // namespace
}  // namespace tvl::test
