// The four browser commands of the real program, driven over the bridge shell.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app_process.hpp"
#include "fake_programs.hpp"
#include "platform/process_runner.hpp"
#include "support/environment.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Windows-style paths relative to an environment folder; BrowserFolders places a recording fake at
// such a path.
constexpr std::string_view CHROME_EXE = "Google\\Chrome\\Application\\chrome.exe";
constexpr std::string_view OPERA_EXE = "Programs\\Opera\\opera.exe";
constexpr std::string_view EXTENSION_FOLDER_MISSING = "bundled browser extension folder was not found";
constexpr std::string_view NO_BROWSER = "no supported Chromium browser was detected";
// The page prepare_browser_extension hands to the file manager fake for Edge.
constexpr std::string_view STORE_PAGE =
    "https://microsoftedge.microsoft.com/addons/detail/tovrel-download-manager/"
    "hbcmkdfalgjnpoeihbcmkdfalgjnpoei";

// Wall-clock milliseconds since the epoch, the scale of the timestamp_ms values this test writes
// into the heartbeat file.
std::uint64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The application as installed: the program with the host, the registry tool and, when asked for,
// the unpacked extension beside it; browsers and the file manager are fakes that record their runs.
class InstalledApp {
 public:
  // Copies the three programs into a temporary bin so the program finds the host and registry tool
  // beside itself; with_extension_folder decides whether chrome-extension exists there; the
  // explorer path gets a recording fake.
  explicit InstalledApp(bool with_extension_folder) {
    fs::create_directories(bin());
    for (const char* name : {"tovrel-download-manager", "tvl-native-host", "tvl-reg"})
      fs::copy_file(fs::path(TVL_BIN_DIR) / name, bin() / name);
    if (with_extension_folder) fs::create_directories(extension_folder());
    RunRecorder::install(explorer());
    // The test's own runs of the registry tool see the same registry and files as the program.
    env_.set("XDG_DATA_HOME", home.data_home().string());
    env_.set("XDG_CONFIG_HOME", (home.home() / ".config").string());
  }

  fs::path bin() const { return tmp_ / "bin"; }
  fs::path extension_folder() const { return bin() / "chrome-extension"; }
  fs::path explorer() const { return tmp_ / "tools" / "explorer"; }

  // Points both the browser fakes and the explorer fake at the recorder's folder so each run they
  // make is logged; a start that never becomes ready fails the test with stderr attached, but the
  // process object is still returned.
  std::unique_ptr<AppProcess> start() {
    auto env = browsers.env();
    env["TVL_TEST_RECORD_DIR"] = recorder.dir().string();
    env["TVL_EXPLORER_EXE"] = explorer().string();
    auto app = std::make_unique<AppProcess>(home, std::vector<std::string>{}, env,
                                            bin() / "tovrel-download-manager");
    EXPECT_TRUE(app->wait_ready()) << app->stderr_text();
    return app;
  }

  // Runs the installed registry tool with the given arguments; any non-zero exit fails the test.
  void reg(const std::vector<std::string>& args) {
    ASSERT_EQ(platform::run_process(bin() / "tvl-reg", args), 0);
  }

  AppHome home;
  BrowserFolders browsers;
  RunRecorder recorder;

 private:
  TempDir tmp_;
  ScopedEnvironment env_;
};

// The program ran without a sanitizer report.
void expect_no_sanitizer_report(const AppProcess& app) {
  // Looks for the markers that sanitizer reports print on stderr.
  const std::string text = app.stderr_text();
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
  EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
}

// Invokes a command that must reply null and gives the one program it started.
ProgramRun started_by(AppProcess& app, const std::string& command, const Json& args,
                      const RunRecorder& recorder) {
  // Clears earlier runs so only this command's run counts; an empty ProgramRun is returned when
  // none arrived, so the caller's comparison fails instead of indexing an empty list.
  recorder.clear();
  auto [status, reply] = app.invoke(command, args);
  EXPECT_EQ(status, 200) << reply.dump();
  EXPECT_TRUE(reply.is_null()) << reply.dump();
  auto runs = recorder.wait_for_runs(1);
  EXPECT_EQ(runs.size(), 1u) << command << " " << args.dump();
  return runs.empty() ? ProgramRun{} : runs.front();
}

// Invokes a command that must fail and checks that it started nothing.
std::string error_of(AppProcess& app, const std::string& command, const Json& args,
                     const RunRecorder& recorder) {
  // Expects HTTP 400 and, after letting late starts settle, no recorded run; gives the reply's
  // "error" text, or "" when the reply has none.
  recorder.clear();
  auto [status, reply] = app.invoke(command, args);
  EXPECT_EQ(status, 400) << reply.dump();
  EXPECT_TRUE(recorder.runs_after_settling().empty()) << command;
  return reply.value("error", "");
}

TEST(BrowserStatusApp, StatusFollowsFilesKeysAndHeartbeats) {
  InstalledApp install(true);
  install.browsers.install("PROGRAMFILES", CHROME_EXE);
  // fresh is 2 seconds old and stale 600,000 ms (ten minutes) old; the test expects Chrome's fresh
  // beat to count as live and Edge's stale one not.
  const std::uint64_t fresh = wall_ms() - 2000, stale = wall_ms() - 600'000;
  const fs::path heartbeats = install.home.data_dir() / "extension-heartbeats-v2.json";
  write_text(heartbeats,
             R"({"chrome":{"timestamp_ms":)" + std::to_string(fresh) +
                 R"(,"extension_id":"ockpebnjfmhadgliockpebnjfmhadgli","extension_version":"1.0.3"},)"
                 R"("edge":{"timestamp_ms":)" +
                 std::to_string(stale) +
                 R"(,"extension_id":"hbcmkdfalgjnpoeihbcmkdfalgjnpoei","extension_version":"1.0.1"}})");
  auto app = install.start();
  ASSERT_TRUE(app);

  auto [status, s] = app->invoke("browser_integration_status");
  ASSERT_EQ(status, 200) << s.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The vector comparison is ordered, so the reply's key order is itself part of what is checked.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "extension_id", "host_executable_found", "native_manifest_found", "chrome_registered",
                "edge_registered", "chromium_registered", "extension_folder_found", "extension_folder_path",
                "extension_contacted", "last_extension_contact_ms", "detected_browsers"}));
  // Start-up registered the host beside the program for every browser.
  EXPECT_EQ(s["host_executable_found"], true);
  EXPECT_EQ(s["native_manifest_found"], true);
  EXPECT_EQ(s["chrome_registered"], true);
  EXPECT_EQ(s["edge_registered"], true);
  EXPECT_EQ(s["chromium_registered"], true);
  EXPECT_EQ(s["extension_folder_found"], true);
  EXPECT_EQ(s["extension_folder_path"], install.extension_folder().string());
  EXPECT_EQ(s["extension_contacted"], true);
  // The top-level contact time is Chrome's fresh timestamp, not Edge's stale one.
  EXPECT_EQ(s["last_extension_contact_ms"], fresh);
  const Json& rows = s["detected_browsers"];
  // Five rows in the order chrome, edge, brave, vivaldi, opera; row 1 is Edge, which is not
  // installed yet still carries its stale heartbeat with extension_live false.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(json::dump_compact(rows[0]),
            R"({"id":"chrome","name":"Google Chrome","installed":true,"bridge_registered":true,)"
            R"("extensions_page":"chrome://extensions","extension_live":true,"last_extension_contact_ms":)" +
                std::to_string(fresh) +
                R"(,"extension_version":"1.0.3","extension_id":"ockpebnjfmhadgliockpebnjfmhadgli",)"
                R"("extension_current":true})");
  EXPECT_EQ(rows[1]["installed"], false);
  EXPECT_EQ(rows[1]["extension_live"], false);
  EXPECT_EQ(rows[1]["last_extension_contact_ms"], stale);
  EXPECT_EQ(rows[4]["id"], "opera");
  // Opera has no heartbeat entry, so its extension_id is null.
  EXPECT_TRUE(rows[4]["extension_id"].is_null());

  // Chrome's key gone: Opera, which reads it, goes with it; Chromium-family keys still stand.
  install.reg({"DELETE", R"(HKCU\Software\Google\Chrome\NativeMessagingHosts\com.tovrel.tvl)", "/f"});
  // Only the reply is kept; the status of this and the later status calls is not checked.
  s = app->invoke("browser_integration_status").second;
  EXPECT_EQ(s["chrome_registered"], false);
  EXPECT_EQ(s["detected_browsers"][0]["bridge_registered"], false);
  EXPECT_EQ(s["detected_browsers"][4]["bridge_registered"], false);
  EXPECT_EQ(s["edge_registered"], true);
  EXPECT_EQ(s["chromium_registered"], true);

  // A heartbeat file cut short, and then none at all, both mean no contact.
  for (bool present : {true, false}) {
    // The first pass leaves the JSON cut off after a comma, the second removes the file.
    if (present)
      write_text(heartbeats, R"({"chrome":{"timestamp_ms":)" + std::to_string(fresh) + ",");
    else
      fs::remove(heartbeats);
    s = app->invoke("browser_integration_status").second;
    EXPECT_EQ(s["extension_contacted"], false);
    EXPECT_TRUE(s["last_extension_contact_ms"].is_null());
    EXPECT_TRUE(s["detected_browsers"][0]["last_extension_contact_ms"].is_null());
  }

  fs::remove(install.extension_folder());
  s = app->invoke("browser_integration_status").second;
  EXPECT_EQ(s["extension_folder_found"], false);
  // The expected path is still reported after the folder is gone.
  EXPECT_EQ(s["extension_folder_path"], install.extension_folder().string());
  expect_no_sanitizer_report(*app);
}

TEST(BrowserStatusApp, ExtensionPagesAndFolderOpenTheRightProgram) {
  InstalledApp install(true);
  const fs::path opera = install.browsers.install("LOCALAPPDATA", OPERA_EXE);
  auto app = install.start();
  ASSERT_TRUE(app);
  const RunRecorder& rec = install.recorder;

  // With only Opera installed, the default choice is Opera, opened on its own extensions page.
  EXPECT_EQ(started_by(*app, "open_browser_extensions_page", Json::object(), rec),
            (ProgramRun{opera.string(), "opera://extensions"}));

  // Once Chrome is installed, no id, a null id and "Edge" in the wrong case all start Chrome; only
  // the exact id "opera" still picks Opera.
  const fs::path chrome = install.browsers.install("PROGRAMFILES", CHROME_EXE);
  for (const Json& args : {Json::object(), Json{{"browserId", nullptr}}, Json{{"browserId", "Edge"}},
                           Json{{"browserId", "opera"}}}) {
    SCOPED_TRACE(args.dump());
    const bool opera_chosen = args.contains("browserId") && args["browserId"] == "opera";
    const ProgramRun expected = opera_chosen ? ProgramRun{opera.string(), "opera://extensions"}
                                             : ProgramRun{chrome.string(), "chrome://extensions"};
    EXPECT_EQ(started_by(*app, "prepare_browser_extension", args, rec), expected);
  }
  // Edge users get the store page in their default browser, though no Edge is installed here.
  EXPECT_EQ(started_by(*app, "prepare_browser_extension", Json{{"browserId", "edge"}}, rec),
            (ProgramRun{install.explorer().string(), std::string(STORE_PAGE)}));

  // The explorer fake is started with the extension folder as its only argument.
  EXPECT_EQ(started_by(*app, "open_extension_folder", Json::object(), rec),
            (ProgramRun{install.explorer().string(), install.extension_folder().string()}));
  fs::remove(install.extension_folder());
  EXPECT_EQ(error_of(*app, "open_extension_folder", Json::object(), rec), EXTENSION_FOLDER_MISSING);

  // With both browser trees removed nothing is found, so both commands fail with NO_BROWSER,
  // including for an id that names a browser not installed.
  fs::remove_all(install.browsers.folder("PROGRAMFILES") / "Google");
  fs::remove_all(install.browsers.folder("LOCALAPPDATA") / "Programs");
  EXPECT_EQ(error_of(*app, "open_browser_extensions_page", Json::object(), rec), NO_BROWSER);
  EXPECT_EQ(error_of(*app, "prepare_browser_extension", Json{{"browserId", "vivaldi"}}, rec), NO_BROWSER);
  expect_no_sanitizer_report(*app);
}

// A Linux browser on the PATH is listed and started like a Windows one.
TEST(BrowserStatusApp, ABrowserOnThePathIsListedAndStarted) {
  InstalledApp install(true);
  // install_program's second argument picks the PATH folder; here chromium goes into the second
  // one.
  const fs::path chromium = install.browsers.install_program("chromium", 1);
  const fs::path vivaldi = install.browsers.install_program("vivaldi-stable");
  auto app = install.start();
  ASSERT_TRUE(app);
  auto [status, s] = app->invoke("browser_integration_status");
  ASSERT_EQ(status, 200) << s.dump();
  std::vector<std::pair<std::string, bool>> installed;
  for (const auto& row : s["detected_browsers"]) installed.emplace_back(row["id"], row["installed"]);
  // Chromium counts toward the chrome row, so chrome is installed while only Vivaldi's own row
  // finds vivaldi-stable.
  EXPECT_EQ(installed,
            (std::vector<std::pair<std::string, bool>>{
                {"chrome", true}, {"edge", false}, {"brave", false}, {"vivaldi", true}, {"opera", false}}));
  // Start-up put the manifest where Chromium reads it.
  EXPECT_EQ(fs::read_symlink(install.home.home() / ".config" / "chromium" / "NativeMessagingHosts" /
                             "com.tovrel.tvl.json"),
            install.home.manifest_path());
  EXPECT_EQ(s["chromium_registered"], true);

  EXPECT_EQ(started_by(*app, "open_browser_extensions_page", Json::object(), install.recorder),
            (ProgramRun{chromium.string(), "chrome://extensions"}));
  EXPECT_EQ(started_by(*app, "prepare_browser_extension", Json{{"browserId", "vivaldi"}}, install.recorder),
            (ProgramRun{vivaldi.string(), "vivaldi://extensions"}));
}

TEST(BrowserStatusApp, AFailedRegistrationOpensNothing) {
  InstalledApp install(true);
  install.browsers.install("PROGRAMFILES", CHROME_EXE);
  // The manifest cannot be written where a folder stands in its place.
  fs::create_directories(install.home.manifest_path());
  auto app = install.start();
  ASSERT_TRUE(app);

  // The failed manifest write shows up as a 400 with a non-empty error from the install command.
  auto [status, install_reply] = app->invoke("install_browser_integration");
  ASSERT_EQ(status, 400);
  const std::string registration_error = install_reply["error"];
  ASSERT_FALSE(registration_error.empty());
  // Both the default choice and Edge's store-page path reply with the registration error and start
  // nothing.
  for (const Json& args : {Json::object(), Json{{"browserId", "edge"}}}) {
    EXPECT_EQ(error_of(*app, "prepare_browser_extension", args, install.recorder), registration_error)
        << args.dump();
  }
}

}  // namespace
}  // namespace tvl::test
