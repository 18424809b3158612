// Start-up of the real program with the bridge shell, seen from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "app/setup.hpp"
#include "app_process.hpp"
#include "browser/host_registration.hpp"
#include "common/file_identity.hpp"
#include "db/download_store.hpp"
#include "settings/settings.hpp"
#include "support/poll.hpp"

namespace tvl::test {
namespace {

using json::Json;

// The five per-user native messaging host keys that registration is expected to set; the tests
// compare each key's default value in registry.json with the manifest path.
const char* const BROWSER_KEYS[] = {
    R"(HKCU\Software\Google\Chrome\NativeMessagingHosts\com.tovrel.tvl)",
    R"(HKCU\Software\Microsoft\Edge\NativeMessagingHosts\com.tovrel.tvl)",
    R"(HKCU\Software\Chromium\NativeMessagingHosts\com.tovrel.tvl)",
    R"(HKCU\Software\BraveSoftware\Brave-Browser\NativeMessagingHosts\com.tovrel.tvl)",
    R"(HKCU\Software\Vivaldi\NativeMessagingHosts\com.tovrel.tvl)",
};

// Builds the exact manifest text expected on disk: two-space indentation, no trailing newline, and
// host_path spliced in without JSON escaping. The tests therefore only match for host paths that
// need no escaping.
std::string expected_manifest(const std::string& host_path) {
  return "{\n"
         "  \"name\": \"com.tovrel.tvl\",\n"
         "  \"description\": \"Tovrel Download Manager Native Messaging Host\",\n"
         "  \"path\": \"" +
         host_path +
         "\",\n"
         "  \"type\": \"stdio\",\n"
         "  \"allowed_origins\": [\n"
         "    \"chrome-extension://ockpebnjfmhadgliockpebnjfmhadgli/\",\n"
         "    \"chrome-extension://hbcmkdfalgjnpoeihbcmkdfalgjnpoei/\"\n"
         "  ]\n"
         "}";
}

// The registry stand-in's keys and their default values.
std::map<std::string, std::string> registry_defaults(const AppHome& home) {
  std::map<std::string, std::string> out;
  // A missing registry file means nothing was registered, so an empty map is returned rather than
  // a failure. The tests for skipped or failed registration compare against this empty map.
  if (!std::filesystem::exists(home.registry_path())) return out;
  Json reg = json::parse_strict(read_text(home.registry_path())).value();
  // Each top-level member is a key that maps value names to objects with a "data" field. Only the
  // unnamed (empty-string) default value is collected, and any other values under a key are
  // ignored.
  for (auto& [key, values] : reg.items()) {
    if (values.contains("")) out[key] = values[""]["data"].get<std::string>();
  }
  return out;
}

// The result registry_defaults must give after a full registration: every key in BROWSER_KEYS,
// each with the manifest's path as its default.
std::map<std::string, std::string> all_keys_pointing_at(const std::filesystem::path& manifest) {
  std::map<std::string, std::string> out;
  for (const char* key : BROWSER_KEYS) out[key] = manifest.string();
  return out;
}

// First start on an empty home. It checks each artifact: an empty store on disk and through the
// bridge, default settings, the seven category folders, the manifest naming the native host, every
// registry key, a visible focused window, and empty stderr.
TEST(AppStart, FirstStartPreparesDataStoreSettingsAndBrowserRegistration) {
  AppHome home;
  AppProcess app(home);
  // Files are inspected only after wait_ready succeeds, since the bridge info appears once
  // start-up is complete.
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  auto rows = db::load_all_downloads(home.db_path());
  ASSERT_TRUE(rows) << rows.error().full();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(app.invoke("list_downloads"), (std::pair<int, Json>{200, Json::array()}));

  settings::AppSettings defaults;
  // download_root is the only default that depends on the environment, so it is set from the
  // temporary home before the whole settings object is compared.
  defaults.download_root = (home.downloads() / "TovDownloadManager").string();
  EXPECT_EQ(settings::parse_app_settings(read_text(home.settings_path())), defaults);
  for (const char* folder : {"Programs", "Compressed", "Images", "Videos", "Audio", "Documents", "Other"}) {
    EXPECT_TRUE(std::filesystem::is_directory(home.downloads() / "TovDownloadManager" / folder)) << folder;
  }

  // TVL_BIN_DIR comes from the build. The manifest must name the host in that folder, beside the
  // built program; a copy without a host beside it registers nothing.
  const std::string host = (std::filesystem::path(TVL_BIN_DIR) / "tvl-native-host").string();
  EXPECT_EQ(read_text(home.manifest_path()), expected_manifest(host));
  EXPECT_EQ(registry_defaults(home), all_keys_pointing_at(home.manifest_path()));

  EXPECT_EQ(
      app.window(),
      (Json{
          {"visible", true}, {"minimized", false}, {"focused", true}, {"title", "Tovrel Download Manager"}}));
  EXPECT_EQ(app.stderr_text(), "");
}

// Every bridge route needs the token. Requests without it get 401, and so does an events query
// with a wrong token. Only the page at / with the right token in its query gets 200.
TEST(AppStart, RequestsWithoutTheTokenAreRefused) {
  AppHome home;
  AppProcess app(home);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // This client is built with no headers, so none of its requests carry a token.
  httplib::Client bare("127.0.0.1", app.port());
  EXPECT_EQ(bare.Get("/shell/window")->status, 401);
  EXPECT_EQ(bare.Post("/invoke/list_downloads", "{}", "application/json")->status, 401);
  EXPECT_EQ(bare.Get("/events?token=0")->status, 401);
  EXPECT_EQ(bare.Get(("/?token=" + app.token()).c_str())->status, 200);
}

// Bodies that nest too deep or carry bytes after the JSON value get 400, and the program must
// survive each one. "{\"x\":" + nested(128) reaches depth 129 (one object plus 128 arrays), the
// same depth as nested(129) sent to the other route.
TEST(AppStart, DeepOrTrailingBodiesAreRefusedAndTheProgramKeepsRunning) {
  AppHome home;
  AppProcess app(home);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // nested(n) is n opening then n closing brackets; for example, nested(2) is "[[]]", a valid
  // array n levels deep.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The 100000 unmatched '[' are both deep and invalid. The 10-character string keeps its NUL, so
  // the body is "{}", then a NUL, then "garbage"; it must be refused as trailing data rather than
  // read as if it ended at the NUL.
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/invoke/list_downloads", "{\"x\":" + nested(100'000) + "}"},
      {"/invoke/list_downloads", std::string(100'000, '[')},
      {"/invoke/list_downloads", "{\"x\":" + nested(128) + "}"},
      {"/invoke/list_downloads", std::string("{}\0garbage", 10)},
      {"/shell/dialog-answers", nested(100'000)},
      {"/shell/dialog-answers", nested(129)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.post(c.path, c.body), 400) << c.path << " " << c.body.substr(0, 20);
    // Checking after each case ties a crash to the body that caused it. ASSERT stops the loop,
    // because later posts would reach no program.
    ASSERT_TRUE(app.running()) << app.stderr_text();
  }
  // A normal call after all the refusals still answers, so the refused bodies left the program
  // usable.
  const auto [status, list] = app.invoke("list_downloads");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(list, json::Json::array());
  EXPECT_TRUE(app.running());
}

// A copy of the program alone in another folder has no native host beside it. Start-up and an
// explicit install both succeed silently and create the data folder, but they write no manifest
// and no registry value.
TEST(AppStart, WithoutTheHostBesideTheProgramNothingIsRegistered) {
  AppHome home;
  const auto solo = home.root() / "solo";
  std::filesystem::create_directories(solo);
  std::filesystem::copy_file(built_app(), solo / "tovrel-download-manager");
  AppProcess app(home, {}, {}, solo / "tovrel-download-manager");
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // The install command answers 200 with null even when it registered nothing.
  EXPECT_EQ(app.invoke("install_browser_integration"), (std::pair<int, Json>{200, nullptr}));
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  EXPECT_FALSE(std::filesystem::exists(home.manifest_path()));
  EXPECT_TRUE(registry_defaults(home).empty());
  EXPECT_EQ(app.stderr_text(), "");
}

// TVL_REG_EXE names the registry tool. A path that does not exist and a tool that exits non-zero
// must both leave start-up and the install command succeeding, with the manifest written, no
// registry value set and nothing on stderr.
TEST(AppStart, AFailingOrMissingRegistryToolDoesNotStopStartUp) {
  for (const char* tool : {"/nonexistent/tvl-reg", "/bin/false"}) {
    AppHome home;
    AppProcess app(home, {}, {{"TVL_REG_EXE", tool}});
    ASSERT_TRUE(app.wait_ready()) << tool << ": " << app.stderr_text();
    EXPECT_TRUE(std::filesystem::exists(home.manifest_path())) << tool;
    EXPECT_TRUE(registry_defaults(home).empty()) << tool;
    EXPECT_EQ(app.invoke("install_browser_integration"), (std::pair<int, Json>{200, nullptr})) << tool;
    EXPECT_EQ(app.stderr_text(), "") << tool;
  }
}

// XDG_DATA_HOME is overridden to a folder with spaces, so the AppHome path helpers no longer apply
// and paths are built from blank_home. After the manifest and registry file are deleted, the
// install command must rewrite an identical manifest and store the whole spaced path in every key.
TEST(AppStart, RegistrationIsRestoredOnDemandAndPathsWithBlanksStayWhole) {
  AppHome home;
  const auto blank_home = home.root() / "data with blanks";
  AppProcess app(home, {}, {{"XDG_DATA_HOME", blank_home.string()}});
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const auto data_dir = blank_home / "Tovrel" / "TVL";
  const auto manifest = data_dir / "com.tovrel.tvl.json";
  // Kept so the rewritten manifest can be compared byte for byte.
  const std::string written = read_text(manifest);
  ASSERT_FALSE(written.empty());

  std::filesystem::remove(manifest);
  std::filesystem::remove(data_dir / "registry.json");
  EXPECT_EQ(app.invoke("install_browser_integration"), (std::pair<int, Json>{200, nullptr}));
  EXPECT_EQ(read_text(manifest), written);
  Json reg = json::parse_strict(read_text(data_dir / "registry.json")).value();
  for (const char* key : BROWSER_KEYS) EXPECT_EQ(reg[key][""]["data"], manifest.string()) << key;
}

// Two obstacles at the manifest path: a directory, and a symlink to a user's file. Registration
// fails, and the install command answers 400 with only the system's message. Start-up prints that
// message once with a fixed prefix and still completes, and no registry value is set.
TEST(AppStart, AManifestThatCannotBeWrittenIsReportedWithTheSystemsTextAlone) {
  // A folder in its place, or a link: the link's target is no file of ours and stays as it is.
  for (const bool link : {false, true}) {
    AppHome home;
    const auto target = home.root() / "user-file.txt";
    if (link) {
      std::filesystem::create_directories(home.manifest_path().parent_path());
      write_text(target, "mine");
      std::filesystem::create_symlink(target, home.manifest_path());
    } else {
      std::filesystem::create_directories(home.manifest_path());
    }
    // The standard strerror texts for ELOOP and EISDIR.
    const std::string text = link ? "Too many levels of symbolic links" : "Is a directory";
    AppProcess app(home);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    EXPECT_EQ(app.invoke("install_browser_integration"), (std::pair<int, Json>{400, Json{{"error", text}}}));
    EXPECT_TRUE(registry_defaults(home).empty());
    // Start-up told it and went on.
    EXPECT_EQ(app.stderr_text(), "TVL browser integration registration: " + text + "\n");
    // The link's target keeps its content, so nothing was written through the link.
    if (link) {
      EXPECT_EQ(read_text(target), "mine");
    }
  }
}

// Obstacles placed in the data folder: FIFOs at the manifest and at the registry's temporary name,
// a dangling link at the registry lock, and links at the database path. Start-up must not block on
// any of them or touch anything outside the data folder.
TEST(AppStart, WhatStandsInTheDataFolderNeitherHoldsTheStartNorReachesOutside) {
  // Even the widest umask gives no folder of the program's more than the user.
  struct UmaskGuard {
    mode_t old;
    ~UmaskGuard() { ::umask(old); }
  } const umask_guard{::umask(0)};
  {
    AppHome home;
    std::filesystem::create_directories(home.data_dir());
    // Opening a FIFO for writing blocks while it has no reader. So a completed start, followed by
    // a regular file here, shows start-up neither waited on the FIFO nor wrote into it.
    ASSERT_EQ(::mkfifo(home.manifest_path().c_str(), 0600), 0);
    const auto temporary = home.data_dir() / "registry.json.tmp";
    // After the run this must still be a FIFO, while every registry value is still set.
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    AppProcess app(home);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    EXPECT_EQ(std::filesystem::symlink_status(home.manifest_path()).type(),
              std::filesystem::file_type::regular);
    // Under umask 0 a plain create would give wider bits, so mode 0600 shows the program sets the
    // permissions itself.
    EXPECT_EQ(std::filesystem::status(home.manifest_path()).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(registry_defaults(home), all_keys_pointing_at(home.manifest_path()));
    EXPECT_EQ(std::filesystem::symlink_status(temporary).type(), std::filesystem::file_type::fifo);
    // Each folder that registration creates under ~/.config, and ~/.config itself, must be 0700
    // even with umask 0.
    const auto config = home.home() / ".config";
    for (const auto& folder :
         {config, config / "google-chrome", config / "google-chrome" / "NativeMessagingHosts",
          config / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts"})
      EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700)) << folder;
  }
  {
    // A dangling link at the registry's lock: the tool fails rather than create what it names.
    AppHome home;
    std::filesystem::create_directories(home.data_dir());
    const auto target = home.root() / "created-by-the-link";
    // A dangling link at the lock: its target must not come to exist, and no registry value is
    // set, yet start-up still becomes ready.
    std::filesystem::create_symlink(target, home.data_dir() / "registry.json.lock");
    AppProcess app(home);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    EXPECT_TRUE(registry_defaults(home).empty());
  }
  // A link at the database path, to a user's file or to nothing. Start-up exits non-zero and names
  // the path as not a regular file. The target keeps its content and 0644 mode, or stays absent.
  for (const bool dangling : {false, true}) {
    // A link in place of the database ends the start; what it names stays as it was.
    AppHome home;
    std::filesystem::create_directories(home.data_dir());
    const auto target = home.root() / "users.db";
    if (!dangling) {
      write_text(target, "mine");
      // An explicit mode, since the umask is 0 here, gives a known value to compare after the run.
      std::filesystem::permissions(target, std::filesystem::perms(0644));
    }
    std::filesystem::create_symlink(target, home.db_path());
    AppProcess app(home);
    const auto code = app.wait_exit();
    // wait_exit gives no value while the process still runs after its limit, which here means the
    // start did not end.
    ASSERT_TRUE(code) << "the start still runs";
    EXPECT_NE(*code, 0);
    EXPECT_NE(app.stderr_text().find(home.db_path().string() + " is not a regular file"), std::string::npos)
        << app.stderr_text();
    if (dangling) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    } else {
      EXPECT_EQ(read_text(target), "mine");
      EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0644));
    }
  }
}

// Each stored download_root is one that saving would refuse: a relative path, one starting with ~,
// and one inside the data folder. Start-up must replace only the root with the default, keep other
// settings such as theme, not create the refused folder, and report on stderr.
TEST(AppStart, AStoredRootThatSavingWouldRefuseFallsBackToTheDefault) {
  for (const std::string root :
       {"relative/TovDownloadManager", "~/TovDownloadManager", "<data>/TovDownloadManager"}) {
    AppHome home;
    std::filesystem::create_directories(home.data_dir());
    // The <data> prefix is swapped for the real data_dir; substr(6) drops its six characters, so
    // "<data>/TovDownloadManager" becomes data_dir + "/TovDownloadManager".
    const std::string stored = root.starts_with("<data>") ? home.data_dir().string() + root.substr(6) : root;
    write_text(home.settings_path(), Json{{"theme", "dark"}, {"download_root", stored}}.dump());
    AppProcess app(home);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    auto saved = settings::parse_app_settings(read_text(home.settings_path()));
    ASSERT_TRUE(saved) << root;
    EXPECT_EQ(saved->download_root, (home.downloads() / "TovDownloadManager").string()) << root;
    EXPECT_EQ(saved->theme, "dark") << root;
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "TovDownloadManager")) << root;
    // Start-up says what it did with the user's setting.
    EXPECT_TRUE(app.stderr_text().starts_with(tvl::app::DOWNLOAD_ROOT_REPORT))
        << root << ": " << app.stderr_text();
  }
}

// A directory at settings.json makes the settings write fail. Start-up ends non-zero with a fixed
// message and writes no bridge info, but the database created in an earlier step still loads.
TEST(AppStart, AFolderInPlaceOfTheSettingsFileEndsStartUp) {
  AppHome home;
  std::filesystem::create_directories(home.settings_path());
  AppProcess app(home);
  auto code = app.wait_exit();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_EQ(app.stderr_text(),
            "Failed to setup app: error encountered during setup hook: write TVL settings\n");
  EXPECT_FALSE(std::filesystem::exists(app.info_path()));
  // Steps before the failure keep their effects.
  EXPECT_TRUE(db::load_all_downloads(home.db_path()));
}

db::DownloadRecord row(const AppHome& home, std::string id, std::string status, std::uint64_t size) {
  db::DownloadRecord r;
  r.id = std::move(id);
  r.url = "http://127.0.0.1:9/" + r.id;
  r.filename = r.id + ".bin";
  r.save_path = (home.downloads() / r.filename).string();
  r.status = std::move(status);
  r.total_size = size;
  r.connections = 2;
  r.accept_ranges = true;
  r.created_at = r.updated_at = db::now_rfc3339();
  return r;
}

// Nine rows, one per status; the five in-progress statuses must become paused and the others keep
// theirs. A tenth row stored as downloading, whose two 5-byte parts make its 10-byte total, must
// be assembled and completed.
TEST(AppStart, InterruptedDownloadsArePausedAndCompleteOnesAreFinished) {
  AppHome home;
  ASSERT_TRUE(db::init_download_store(home.db_path()));
  std::map<std::string, std::string> expected;
  for (const char* status : {"downloading", "queued", "finalizing", "moving", "probing", "paused", "failed",
                             "cancelled", "completed"}) {
    ASSERT_TRUE(db::insert_download(home.db_path(), row(home, std::string("row-") + status, status, 10)));
    // A substring search in a space-separated list. None of the four other statuses occurs inside
    // these words, so for example "paused" is not found and is expected unchanged.
    const bool interrupted = std::string_view("downloading queued finalizing moving probing").find(status) !=
                             std::string_view::npos;
    expected[std::string("row-") + status] = interrupted ? "paused" : status;
  }
  // Both parts of 5 bytes on disk: this one is assembled at start, whatever its stored status.
  auto complete = row(home, "row-complete", "downloading", 10);
  ASSERT_TRUE(db::insert_download(home.db_path(), complete));
  // Parts are named save_path + ".tvl.part." + a three-digit index; joined in order they give
  // "0123456789".
  write_text(complete.save_path + ".tvl.part.000", "01234");
  write_text(complete.save_path + ".tvl.part.001", "56789");
  expected["row-complete"] = "completed";
  // A completed download is left alone even with parts lying around.
  write_text(home.downloads() / "row-completed.bin.tvl.part.000", "01234");
  write_text(home.downloads() / "row-completed.bin.tvl.part.001", "56789");

  AppProcess app(home);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  std::map<std::string, std::string> statuses;
  // Up to 500 polls at 20 ms each, about ten seconds, because assembly goes on after start-up is
  // ready. The loop stops once the assembled row reports completed, and the last snapshot is
  // compared.
  for (int i = 0; i < 500; ++i) {
    auto [code, list] = app.invoke("list_downloads");
    ASSERT_EQ(code, 200);
    statuses.clear();
    for (auto& r : list) statuses[r["id"]] = r["status"];
    if (statuses["row-complete"] == "completed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(read_text(complete.save_path), "0123456789");
  // The completed row's parts were left alone: no file was assembled from them.
  EXPECT_FALSE(std::filesystem::exists(home.downloads() / "row-completed.bin"));
  EXPECT_EQ(app.stderr_text(), "");
}

// Killed at the last steps of a download: with its placement recorded, right after its file took
// the final name, while its parts are deleted, or after; with its name taken by another file
// meanwhile, or with its own earlier finished file there (a completed download fetched again).
// The next start ends with the row completed at one finished file, the other file untouched, and
// nothing else left: no second copy, no part or temporary file.
TEST(AppStart, KilledAtTheLastStepsCompletesWithOneFile) {
  // point is the TVL_TEST_HOLD_AT value, the step at which the run stops and creates the marker
  // file.
  struct Case {
    const char* point;
    bool taken;    // another file took the name while the download ran
    bool refetch;  // the download's own earlier finished file is at the name
  };
  const Case cases[] = {
      {"recorded", false, false},      {"renamed", false, false},      {"part-removed", false, false},
      {"parts-removed", false, false}, {"recorded", true, false},      {"renamed", true, false},
      {"part-removed", true, false},   {"parts-removed", true, false}, {"own-removed", false, true},
      {"recorded", false, true},       {"renamed", false, true},       {"part-removed", false, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.point) + (c.taken ? " taken" : "") + (c.refetch ? " refetch" : "");
    AppHome home;
    ASSERT_TRUE(db::init_download_store(home.db_path()));
    auto r = row(home, "last-instant", "paused", 10);
    ASSERT_TRUE(db::insert_download(home.db_path(), r));
    write_text(r.save_path + ".tvl.part.000", "01234");
    write_text(r.save_path + ".tvl.part.001", "56789");
    // With taken, a foreign file sits at the name, so the finished file is expected at
    // "last-instant (1).bin" and the foreign file must keep its content.
    if (c.taken) write_text(r.save_path, "the user's own file");
    // With refetch, the download's own older copy is at the name and recorded as placed with its
    // file identity. The finished file is then expected at save_path itself, with no second copy
    // beside it.
    if (c.refetch) {
      write_text(r.save_path, "an older copy");
      const auto identity = file_identity(r.save_path);
      ASSERT_TRUE(identity);
      ASSERT_TRUE(db::record_placed_file(
          home.db_path(), r.id,
          {.path = r.save_path, .identity = identity->text(), .parts_path = std::nullopt}));
    }
    const std::string finished = c.taken ? (home.downloads() / "last-instant (1).bin").string() : r.save_path;

    // The held run creates this file when it reaches the point; polling for it tells the test when
    // to kill.
    const std::filesystem::path marker = home.root() / "held";
    {
      // The start-up recovery assembles the parts; the run holds at the point and is killed there.
      AppProcess app(home, {}, {{"TVL_TEST_HOLD_AT", c.point}, {"TVL_TEST_HOLD_MARKER", marker.string()}});
      ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
      ASSERT_TRUE(poll_until(std::chrono::seconds(10), [&] { return std::filesystem::exists(marker); }))
          << what << ": " << app.stderr_text();
      app.kill();
    }

    AppProcess again(home);
    ASSERT_TRUE(again.wait_ready()) << again.stderr_text();
    Json done;
    for (int i = 0; i < 500; ++i) {
      auto [code, list] = again.invoke("list_downloads");
      ASSERT_EQ(code, 200);
      // Exactly one row each time, so recovery never adds a duplicate row.
      ASSERT_EQ(list.size(), 1u);
      done = list[0];
      if (done["status"] == "completed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(done["status"], "completed") << what << ": " << done;
    EXPECT_EQ(done["save_path"], finished) << what;
    EXPECT_EQ(done["downloaded"], 10) << what;
    EXPECT_EQ(read_text(finished), "0123456789") << what;
    // Every name in downloads that starts with last-instant is collected, so a leftover part,
    // temporary file or second copy shows up as an extra name.
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(home.downloads()))
      if (e.path().filename().string().starts_with("last-instant"))
        files.insert(e.path().filename().string());
    std::set<std::string> expected{"last-instant.bin"};
    if (c.taken) {
      expected.insert("last-instant (1).bin");
      EXPECT_EQ(read_text(r.save_path), "the user's own file") << what;
    }
    EXPECT_EQ(files, expected) << what;
    EXPECT_EQ(again.stderr_text(), "") << what;
  }
}

}  // namespace
}  // namespace tvl::test
