/*
 * Exercises the browser hand-off receiver end to end. A test writes a JSON request into the data
 * folder's inbox, runs one pass of BrowserInbox, and reads the answer written under the same name
 * in inbox-results. It then checks the download store, the pending download and error slots, and
 * the events and window calls that the recording application saw. Requests either add a download
 * probed from a loopback HTTP server or import a file the browser left in browser-transfers.
 * Further tests cover refused names, unreadable or oversize requests, links in the hand-off
 * folders, requests that cannot be deleted, and clean-up of stale transfers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/receiver.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/no_replace_rename.hpp"
#include "db/download_store.hpp"
#include "engine/create_download.hpp"
#include "engine/http_client.hpp"
#include "engine/state.hpp"
#include "settings/settings.hpp"
#include "support/content.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/poll.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace tvl::browser {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using namespace std::chrono_literals;
using json::Json;

// The receiver over a data directory in a temporary folder, with the real store, settings and
// engine, a loopback server and a recording application.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store file is created first, because make_app_state is handed the same path.
    ASSERT_TRUE(db::init_download_store(data() / "tvl.sqlite3").has_value());
    settings::AppSettings s;
    s.download_root = root().string();
    // Created downloads wait: the receiver's part ends where the scheduler's begins.
    s.max_active_downloads = 0;
    settings_ = std::make_shared<settings::SharedSettings>(s);
    auto client = engine::HttpClient::create(engine::HttpClientOptions::engine());
    ASSERT_TRUE(client.has_value()) << client.error().full();
    app = std::make_shared<test::RecordingApp>();
    state = engine::make_app_state(data() / "tvl.sqlite3", *client, data() / "settings.json", settings_, app);
    state.data_dir = data();
    // The callback is how the inbox brings the window forward. Its three calls, in this order, are
    // WINDOW_FORWARD, which the recording application logs.
    inbox = std::make_unique<BrowserInbox>(state, data(), [](platform::AppHandle& a) {
      (void)a.unminimize_main();
      (void)a.show_main();
      (void)a.set_focus_main();
    });
    // StartingRemovesTransfersUntouchedForADay calls prepare a second time to run its clean-up of
    // the transfers folder.
    inbox->prepare();
    fs::create_directories(transfers());
  }

  fs::path data() const { return dir / "data"; }
  fs::path root() const { return dir / "root"; }
  fs::path requests() const { return data() / "inbox"; }
  fs::path results() const { return data() / "inbox-results"; }
  fs::path transfers() const { return data() / "browser-transfers"; }

  void request(const std::string& stem, const Json& body) {
    write_text(requests() / (stem + ".json"), body.dump());
  }

  // Runs one pass and gives the result written for `stem`, parsed.
  Json answer(const std::string& stem) {
    inbox->run_pass();
    // A request must be deleted once answered, so a file still left in the inbox fails here.
    EXPECT_FALSE(fs::exists(requests() / (stem + ".json"))) << "request not deleted";
    auto text = read_text(results() / (stem + ".json"));
    auto parsed = json::parse_strict(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    // On unparsable text an empty Json is returned, so the test goes on and reports the mismatch
    // through its own comparisons.
    return parsed ? *parsed : Json();
  }

  std::vector<db::DownloadRecord> rows() const {
    auto r = db::load_all_downloads(state.db_path);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<db::DownloadRecord>{};
  }

  // The settings are changed on a copy taken by snapshot and handed back whole through replace.
  void update_settings(const auto& change) {
    settings::AppSettings s = settings_->snapshot();
    change(s);
    settings_->replace(s);
  }

  static const std::vector<std::string> WINDOW_FORWARD;

  test::TempDir dir;
  test::HttpTestServer server;
  std::shared_ptr<test::RecordingApp> app;
  std::shared_ptr<settings::SharedSettings> settings_;
  engine::AppState state;
  std::unique_ptr<BrowserInbox> inbox;
};

// This is the order in which the callback from SetUp calls the application.
const std::vector<std::string> ReceiverTest::WINDOW_FORWARD = {"unminimize_main", "show_main",
                                                               "set_focus_main"};

TEST_F(ReceiverTest, TakesOnlyLowerCaseJsonNamesAndAnswersUnderTheStem) {
  // None of these names ends in a lower-case ".json" after a non-empty stem, so all five must stay
  // in the inbox untouched.
  for (const char* name : {"abc.JSON", "abc.txt", ".json", "noext", "x.json.tmp"})
    write_text(requests() / name, "{}");
  // The stem is everything before the final ".json", so "a.b.json" is answered as a.b.json.
  write_text(requests() / "a.b.json", R"({"type":"add_download"})");
  inbox->run_pass();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(requests())) left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".json", "abc.JSON", "abc.txt", "noext", "x.json.tmp"}));
  // The answer is indented by two spaces with its keys in alphabetical order, so the comparison
  // can be made on the exact text.
  EXPECT_EQ(read_text(results() / "a.b.json"),
            "{\n  \"error\": \"Browser handoff did not contain a URL\",\n  \"ok\": false\n}");
  // A name as long as the system allows is answered like any other.
  const std::string longest = std::string(250, 'n') + ".json";
  // 250 characters plus ".json" make 255, the usual limit for one name in a path.
  write_text(requests() / longest, R"({"type":"add_download"})");
  inbox->run_pass();
  EXPECT_EQ(json::parse_strict(read_text(results() / longest)).value()["error"],
            std::string(HANDOFF_MISSING_URL));
  EXPECT_FALSE(fs::exists(requests() / longest));
  EXPECT_EQ(test::folder_names(results()), (std::vector<std::string>{"a.b.json", longest}));
  // Nothing but the answer: no slot, no event, no window.
  EXPECT_EQ(state.pending_browser_error->peek(), std::nullopt);
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(app->calls().empty());
}

TEST_F(ReceiverTest, UnreadableRequestsAreAnsweredAndDeleted) {
  // The cases cover empty text, a non-object, a missing or upper-case type, a repeated key, a
  // fractional count and a null flag. Strict parsing refuses each of them rather than coercing it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"array", "[]"},
      {"no-type", R"({"url":"http://127.0.0.1:1/x"})"},
      {"upper-type", R"({"type":"ADD_DOWNLOAD","url":"http://127.0.0.1:1/x"})"},
      {"twice", R"({"type":"add_download","url":"http://a/1","url":"http://a/2"})"},
      {"fraction", R"({"type":"import_browser_file","connections":2.5})"},
      {"strict-null", R"({"type":"add_download","url":"http://a/1","strict_download":null})"},
  };
  // All seven requests go into a single pass, so one bad request must not stop the others from
  // being answered and deleted.
  for (const auto& [stem, text] : cases) write_text(requests() / (stem + ".json"), text);
  inbox->run_pass();
  for (const auto& [stem, text] : cases) {
    EXPECT_EQ(read_text(results() / (stem + ".json")),
              "{\n  \"error\": \"TVL could not read the browser handoff request\",\n  \"ok\": false\n}")
        << stem;
    EXPECT_FALSE(fs::exists(requests() / (stem + ".json"))) << stem;
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(app->events().empty());
}

TEST_F(ReceiverTest, AddDownloadCreatesTheDownloadAndBringsTheWindowForward) {
  server.serve("/files/data.bin", 300'000);
  // Unknown keys such as nested are ignored. The referrer, agent and cookie values are forwarded
  // to the probe.
  request("one", {{"type", "add_download"},
                  {"url", server.url("/files/data.bin")},
                  {"filename", "data.bin"},
                  {"referrer", "https://site.test/page"},
                  {"user_agent", "Browser/1"},
                  {"cookie_header", "a=b"},
                  {"browser_id", "chrome"},
                  {"nested", {{"ignored", {1, 2}}}}});
  Json result = answer("one");
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  const auto& record = all[0];
  // total_size is the 300,000 bytes the probe reported; download_id is the new record's id.
  EXPECT_EQ(
      result,
      (Json{{"download_id", record.id}, {"filename", "data.bin"}, {"ok", true}, {"total_size", 300'000}}));
  EXPECT_EQ(record.status, "queued");
  // The new id waits in the pending slot, and one ready event carries the serialized record.
  EXPECT_EQ(state.pending_browser_download->peek(), record.id);
  auto ready = app->events_named(BROWSER_DOWNLOAD_READY_EVENT);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].payload, db::serialize_download_record(record));
  EXPECT_EQ(app->calls(), WINDOW_FORWARD);
  // The browser's headers went with the probe.
  auto probes = server.requests_for("/files/data.bin");
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].header("Referer"), "https://site.test/page");
  EXPECT_EQ(probes[0].header("User-Agent"), "Browser/1");
  EXPECT_EQ(probes[0].header("Cookie"), "a=b");
}

TEST_F(ReceiverTest, UnknownSizeIsAnsweredAsNull) {
  // The route sends no length and ignores ranges, so the probe learns no size. total_size must
  // then be present as null, neither missing nor zero.
  test::Route route;
  route.size = 5000;
  route.omit_length = true;
  route.accept_ranges.reset();
  route.ranges = test::RangeMode::ignored;
  server.route("/stream.bin", route);
  request("s", {{"type", "add_download"}, {"url", server.url("/stream.bin")}});
  Json result = answer("s");
  ASSERT_TRUE(result.contains("total_size")) << result;
  EXPECT_TRUE(result["total_size"].is_null()) << result;
  EXPECT_EQ(result["ok"], true);
}

TEST_F(ReceiverTest, FailedCreateIsShownOnlyWhenNotStrict) {
  test::Route page;
  page.size = 100;
  page.content_type = "text/html; charset=utf-8";
  server.route("/page", page);
  server.serve("/file.bin", 100);
  struct Case {
    bool strict;
    std::string url;
    std::string error;
    std::optional<std::string> save_dir;
  };
  const std::vector<Case> cases = {
      {false, "ftp://127.0.0.1/file.bin", "only HTTP and HTTPS URLs are supported", std::nullopt},
      {true, server.url("/page"), "the clicked URL resolved to a web page, not a downloadable file",
       std::nullopt},
      {false, server.url("/file.bin") + std::string(1, '\0') + "x", "invalid URL", std::nullopt},
      {true, server.url("/file.bin"), "save folder must be an absolute path: here", "here"},
      {false, server.url("/file.bin"),
       "save folder lies inside the application data folder: " + data().string(), data().string()},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty event log and an empty error slot, so the checks see only
    // this case's effects.
    app->clear();
    state.pending_browser_error->take();
    Json body = {{"type", "add_download"}, {"url", c.url}, {"strict_download", c.strict}};
    if (c.save_dir) body["save_dir"] = *c.save_dir;
    request("f", body);
    inbox->run_pass();
    EXPECT_EQ(read_text(results() / "f.json"),
              "{\n  \"error\": " + Json(c.error).dump() +
                  ",\n  \"fallback_to_browser\": " + (c.strict ? "true" : "false") + ",\n  \"ok\": false\n}");
    // Removing the answer lets the next case write f.json afresh.
    fs::remove(results() / "f.json");
    // fallback_to_browser echoes strict_download. A strict hand-off leaves the download to the
    // browser and nothing in the application. A non-strict one sets the pending error and emits
    // exactly one error event. Neither brings the window forward.
    if (c.strict) {
      EXPECT_EQ(state.pending_browser_error->peek(), std::nullopt);
      EXPECT_TRUE(app->events().empty());
    } else {
      EXPECT_EQ(state.pending_browser_error->peek(), c.error);
      auto errors = app->events_named(BROWSER_DOWNLOAD_ERROR_EVENT);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].payload, Json(c.error).dump());
    }
    EXPECT_TRUE(app->calls().empty()) << "the window came forward after a failure";
  }
  EXPECT_EQ(state.pending_browser_download->peek(), std::nullopt);
  EXPECT_TRUE(rows().empty());
}

TEST_F(ReceiverTest, BrowserHandOffsMayNotSaveWhereTheDesktopReadsSettings) {
  test::ScopedEnvironment env;
  // HOME and the XDG folders point under the temporary folder, so the protected folders derived
  // from them lie inside the test's own tree.
  env.set("HOME", (dir / "home").string());
  env.set("XDG_CONFIG_HOME", (dir / "cfg").string());
  env.set("XDG_DATA_HOME", (dir / "share").string());
  server.serve("/x.desktop", 100);
  const fs::path autostart = dir / "cfg" / "autostart";
  // The autostart folder, the applications folder and .ssh are all refused. The answer carries
  // fallback_to_browser true even when the hand-off is not strict, unlike the failures in
  // FailedCreateIsShownOnlyWhenNotStrict.
  for (const fs::path& folder : {autostart, dir / "share" / "applications", dir / "home" / ".ssh"}) {
    for (bool strict : {false, true}) {
      request("f", {{"type", "add_download"},
                    {"url", server.url("/x.desktop")},
                    {"save_dir", folder.string()},
                    {"strict_download", strict}});
      EXPECT_EQ(answer("f"),
                (Json{{"error", "save folder lies inside the user's configuration or data folders: " +
                                    folder.string()},
                      {"fallback_to_browser", true},
                      {"ok", false}}))
          << folder;
      // The refusal happens before any folder is made.
      EXPECT_FALSE(fs::exists(folder));
    }
  }
  // The server saw no request at all, so the folder check comes before the probe.
  EXPECT_TRUE(server.requests().empty()) << "refused before the probe";
  EXPECT_TRUE(rows().empty());
  // The browser keeps its download, so the application has nothing to show.
  EXPECT_EQ(state.pending_browser_error->peek(), std::nullopt);
  EXPECT_TRUE(app->events().empty());

  // A folder the user picks in the application stays the user's choice.
  auto own = engine::add_download(state, server.url("/x.desktop"), autostart.string(), std::nullopt);
  ASSERT_TRUE(own) << own.error().full();
  EXPECT_EQ(own->save_path, (autostart / "x.desktop").string());
}

// A server's and a browser's name that would make a hidden file in the home folder (run at the
// next login) loses its leading dot; the download completes under the visible name.
TEST_F(ReceiverTest, AHandOffToTheHomeFolderMakesNoHiddenFile) {
  test::ScopedEnvironment env;
  const fs::path home = dir / "home";
  env.set("HOME", home.string());
  fs::create_directories(home);
  test::Route route;
  route.size = 70'000;
  // The Content-Disposition header and the browser's filename both propose the hidden name, so
  // neither source can bring back the dot.
  route.content_disposition = "attachment; filename=\".bash_profile\"";
  server.route("/.bash_profile", route);
  // With max_active_downloads above zero the download actually runs instead of staying queued.
  update_settings([](auto& s) { s.max_active_downloads = 1; });
  request("h", {{"type", "add_download"},
                {"url", server.url("/.bash_profile")},
                {"filename", ".bash_profile"},
                {"save_dir", home.string()}});
  Json result = answer("h");
  ASSERT_EQ(result["ok"], true) << result;
  // The answer already gives the visible name, before the transfer starts.
  EXPECT_EQ(result["filename"], "bash_profile");
  const std::string id = result["download_id"].get<std::string>();
  // Completed in the store and no longer active, so the file is finished before it is hashed.
  const auto finished = [&] {
    auto r = db::load_download(state.db_path, id);
    return r && *r && (*r)->status == "completed" && !state.active->contains(id);
  };
  ASSERT_TRUE(test::poll_until(30s, finished));
  EXPECT_EQ(test::file_sha256((home / "bash_profile").string()), server.expected_sha256("/.bash_profile"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
  // The home folder holds only the visible file: no hidden file and no leftover partial file.
  EXPECT_EQ(names, std::vector<std::string>{"bash_profile"});
}

TEST_F(ReceiverTest, StartingRemovesTransfersUntouchedForADay) {
  const auto written = [&](const std::string& name, std::chrono::hours age) {
    write_text(transfers() / name, "bytes");
    // The file is written and then backdated by age, so only its age differs between cases.
    ASSERT_TRUE(test::set_file_age(transfers() / name, age));
  };
  written("abandoned-1.part", 25h);
  written("abandoned-1.json", 25h);
  written("abandoned-1.json.77-0.tmp", 25h);
  written("handed-over-2.part", 30h);  // never taken over
  written("receiving-3.part", 1h);     // chunks still arriving
  written("receiving-3.json", 40h);
  written("recent-4.part", 23h);
  written("recent-4.json", 23h);
  written("short.part", 48h);  // no transfer's name
  written("notes.txt", 48h);
  written(".tvl-77-1.tmp", 25h);  // a description whose writer died
  written(".tvl-78-1.tmp", 1h);
  // A transfer is removed only when all of its files are over a day old. receiving-3 stays because
  // its .part file is 1 h old, even though its .json file is 40 h old, and recent-4 at 23 h stays
  // as well. Names that are not a transfer's, like short.part and notes.txt, stay whatever their
  // age. Of the .tvl temporary files, the 25 h one goes and the 1 h one stays.
  inbox->prepare();
  EXPECT_EQ(test::folder_names(transfers()),
            (std::vector<std::string>{".tvl-78-1.tmp", "notes.txt", "receiving-3.json", "receiving-3.part",
                                      "recent-4.json", "recent-4.part", "short.part"}));
}

TEST_F(ReceiverTest, OnlyTheLastHandOffWaitsAndIsTakenOnce) {
  server.serve("/a.bin", 1000);
  server.serve("/b.bin", 1000);
  request("a", {{"type", "add_download"}, {"url", server.url("/a.bin")}});
  answer("a");
  request("b", {{"type", "add_download"}, {"url", server.url("/b.bin")}});
  Json second = answer("b");
  // The second hand-off replaced the first in the pending slot. Taking it empties the slot, and no
  // error is waiting.
  EXPECT_EQ(take_pending_browser_download(state), second["download_id"].get<std::string>());
  EXPECT_EQ(take_pending_browser_download(state), std::nullopt);
  EXPECT_EQ(take_pending_browser_error(state), std::nullopt);
}

// --- import -----------------------------------------------------------------------------

class ImportTest : public ReceiverTest {
 protected:
  // Writes the bytes into the transfers folder and returns the path, ready to be used as
  // temp_path.
  fs::path transfer(const std::string& name, std::string_view bytes) {
    fs::path p = transfers() / name;
    write_text(p, bytes);
    return p;
  }
  // type and temp_path are set last, so they override anything of the same name in extra.
  Json import_request(const fs::path& temp_path, Json extra = Json::object()) {
    extra["type"] = "import_browser_file";
    extra["temp_path"] = temp_path.string();
    return extra;
  }
};

TEST_F(ImportTest, AdoptsTheFileAsACompletedDownloadInItsCategory) {
  const std::string bytes = test::content_range(3, 0, 70'000);
  const fs::path part = transfer("t1.part", bytes);
  request("i", import_request(part, {{"filename", "report.pdf"},
                                     {"content_type", "application/pdf"},
                                     {"source_url", "blob:https://site.test/1"},
                                     {"referrer", "https://site.test/"}}));
  Json result = answer("i");
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  const auto& r = all[0];
  EXPECT_EQ(result,
            (Json{{"download_id", r.id}, {"filename", "report.pdf"}, {"ok", true}, {"total_size", 70'000}}));
  // A .pdf file is sorted into the Documents category under the download root.
  const fs::path dest = root() / "Documents" / "report.pdf";
  EXPECT_EQ(r.save_path, dest.string());
  EXPECT_EQ(test::sha256_hex(read_text(dest)), test::sha256_hex(bytes));
  // The browser's file was moved into place, so no copy is left behind.
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(r.url, "blob:https://site.test/1");
  EXPECT_EQ(r.category, "Documents");
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.total_size, 70'000u);
  EXPECT_EQ(r.downloaded, 70'000u);
  // An adopted file is recorded as one connection without ranges, and created and updated in the
  // same step.
  EXPECT_EQ(r.connections, 1u);
  EXPECT_FALSE(r.accept_ranges);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.created_at, r.updated_at);

  auto events = app->events();
  // Three events in this order, each carrying the same serialized record as the store holds.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "download-created");
  EXPECT_EQ(events[1].name, "download-updated");
  EXPECT_EQ(events[2].name, BROWSER_DOWNLOAD_READY_EVENT);
  for (const auto& e : events) EXPECT_EQ(e.payload, db::serialize_download_record(r));
  EXPECT_EQ(state.pending_browser_download->peek(), r.id);
  EXPECT_EQ(app->calls(), WINDOW_FORWARD);
}

// Where the browser's file cannot be renamed into place (another file system), it is copied, also
// where the kernel copies nothing at the start, and its transfer file goes. A copy that ends early
// fails the import: the copy goes, the browser's file stays.
TEST_F(ImportTest, AFileThatCannotBeRenamedIsCopiedWhole) {
  const std::string bytes = test::content_range(4, 0, 300'000);
  RenameCalls across;
  // Renames relative to a folder descriptor fail with EXDEV, as across file systems. Calls
  // relative to AT_FDCWD still go through, so unrelated renames keep working.
  across.renameat2 = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (from_dir == AT_FDCWD) return ::renameat2(from_dir, from, to_dir, to, flags);
    errno = EXDEV;
    return -1;
  };
  const ScopedRenameCalls refused(across);
  // First with the real kernel copy, then with one that returns 0 at its first call. Both runs
  // must end with every byte in place and the transfer file gone.
  for (const bool kernel_copies : {true, false}) {
    std::optional<files::ScopedKernelCopy> nothing;
    if (!kernel_copies) nothing.emplace([](int, int, std::size_t) -> ssize_t { return 0; });
    const std::string stem = kernel_copies ? "k" : "n";
    const fs::path part = transfer(stem + ".part", bytes);
    request(stem, import_request(part, {{"filename", stem + ".zip"}}));
    const Json result = answer(stem);
    EXPECT_EQ(result["ok"], true) << result;
    // The text is compared with == so that a failure does not print 300,000 bytes.
    EXPECT_TRUE(read_text(root() / "Compressed" / (stem + ".zip")) == bytes) << stem;
    EXPECT_FALSE(fs::exists(part)) << stem;
  }

  const fs::path part = transfer("s.part", bytes);
  {
    // This copy moves 1000 bytes and then returns 0. A 0 at the very start leads to another way of
    // copying, but a 0 after part of the 300,000 bytes fails the import.
    const files::ScopedKernelCopy ends_early([calls = 0](int in, int out, std::size_t) mutable -> ssize_t {
      return calls++ == 0 ? ::copy_file_range(in, nullptr, out, nullptr, 1000, 0) : 0;
    });
    request("s", import_request(part, {{"filename", "s.zip"}}));
    const Json result = answer("s");
    EXPECT_EQ(result["ok"], false) << result;
    EXPECT_EQ(result["error"], std::string(IMPORT_COPY_FAILED)) << result;
  }
  EXPECT_FALSE(fs::exists(root() / "Compressed" / "s.zip"));
  EXPECT_TRUE(read_text(part) == bytes);
}

TEST_F(ImportTest, AddressAndNameFallBacks) {
  struct Case {
    Json extra;
    std::string url;
    std::string filename;
  };
  const std::vector<Case> cases = {
      {Json::object(), "browser-generated://local-file", "browser-download.bin"},
      {{{"filename", ""}, {"referrer", "https://r.test/"}}, "https://r.test/", "browser-download (1).bin"},
      {{{"filename", "<>:\"|?*"}, {"source_url", ""}, {"referrer", "https://r.test/"}},
       "",
       "browser-download (2).bin"},
      {{{"filename", "  notes.txt"}}, "browser-generated://local-file", "  notes.txt"},
      {{{"filename", "..."}}, "browser-generated://local-file", "browser-download (3).bin"},
      {{{"filename", ".bashrc"}}, "browser-generated://local-file", "bashrc"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string stem = "c" + std::to_string(n++);
    request(stem, import_request(transfer(stem + ".part", "x"), c.extra));
    Json result = answer(stem);
    EXPECT_EQ(result["filename"], c.filename) << c.extra;
    auto record = db::load_download(state.db_path, result["download_id"].get<std::string>());
    ASSERT_TRUE(record && *record) << c.extra;
    EXPECT_EQ((*record)->url, c.url) << c.extra;
  }
}

TEST_F(ImportTest, TakenNameGetsTheUniqueVariantAndSortingOffUsesTheRoot) {
  // With sorting off the file goes straight into the download root. The taken name gets " (1)"
  // before the extension, and the old file stays untouched.
  update_settings([](auto& s) { s.auto_categorize = false; });
  write_text(root() / "photo.png", "old");
  request("p", import_request(transfer("p.part", "new"), {{"filename", "photo.png"}}));
  Json result = answer("p");
  EXPECT_EQ(result["filename"], "photo (1).png");
  EXPECT_EQ(read_text(root() / "photo (1).png"), "new");
  EXPECT_EQ(read_text(root() / "photo.png"), "old");
}

TEST_F(ImportTest, RefusedFilesStayWhereTheyAre) {
  // Files of the user that a request must not be able to move.
  write_text(dir / "home" / "secret.part", "secret");
  write_text(dir / "home" / "notes.txt", "notes");
  fs::create_symlink(dir / "home" / "secret.part", transfers() / "link.part");
  fs::create_directories(transfers() / "folder.part");
  write_text(transfers() / "plain.bin", "not a part file");
  write_text(transfers() / "sub" / "deep.part", "nested");
  write_text(transfers() / "tab\tname.part", "control character");

  // The cases are a missing file, a file outside the transfers folder, a parent-folder escape, a
  // link, a folder, a wrong extension, a nested file, a relative path, a control character and an
  // empty path. Each one gets the same answer.
  const std::vector<std::string> temp_paths = {
      (transfers() / "missing.part").string(),
      (dir / "home" / "secret.part").string(),
      (transfers() / ".." / ".." / "home" / "secret.part").string(),
      (transfers() / "link.part").string(),
      (transfers() / "folder.part").string(),
      (transfers() / "plain.bin").string(),
      (transfers() / "sub" / "deep.part").string(),
      "browser-transfers/missing.part",
      (transfers() / "tab\tname.part").string(),
      "",
  };
  for (const auto& temp_path : temp_paths) {
    app->clear();
    request("r", {{"type", "import_browser_file"}, {"temp_path", temp_path}, {"filename", "x.zip"}});
    Json result = answer("r");
    EXPECT_EQ(result, (Json{{"error", "browser-transferred file is no longer available"}, {"ok", false}}))
        << temp_path;
    // take both checks and empties the error slot, so the next case starts clean.
    EXPECT_EQ(state.pending_browser_error->take(), "browser-transferred file is no longer available");
    auto errors = app->events_named(BROWSER_DOWNLOAD_ERROR_EVENT);
    EXPECT_EQ(errors.size(), 1u) << temp_path;
    EXPECT_TRUE(app->calls().empty());
  }
  // None of the user's files was moved, deleted or replaced.
  EXPECT_EQ(read_text(dir / "home" / "secret.part"), "secret");
  EXPECT_TRUE(fs::is_symlink(transfers() / "link.part"));
  EXPECT_EQ(read_text(transfers() / "plain.bin"), "not a part file");
  EXPECT_EQ(read_text(transfers() / "sub" / "deep.part"), "nested");
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(root() / "Compressed" / "x.zip"));
}

TEST_F(ImportTest, MissingTempPathAndUncreatableFolder) {
  request("m", {{"type", "import_browser_file"}});
  // A missing temp_path gets its own message, distinct from the "no longer available" answer.
  EXPECT_EQ(answer("m")["error"], "browser file transfer did not include a temporary file");
  // The source address becomes the download's URL.
  const fs::path kept = transfer("s.part", "kept");
  // The NUL byte is refused before the file is touched, so the transfer file keeps its bytes.
  request("s", import_request(kept, {{"source_url", "blob:https://site.test/" + std::string(1, '\0')}}));
  EXPECT_EQ(answer("s")["error"], "source_url contains a control character");
  EXPECT_EQ(read_text(kept), "kept");

  // The download root is a file, so the category folder cannot be made.
  write_text(dir / "blocked", "");
  // The download root is now a file, so no category folder can be made under it.
  update_settings([&](auto& s) { s.download_root = (dir / "blocked").string(); });
  const fs::path part = transfer("k.part", "keep");
  request("k", import_request(part, {{"filename", "a.zip"}}));
  EXPECT_EQ(answer("k")["error"], "create browser import directory");
  EXPECT_EQ(state.pending_browser_error->peek(), "create browser import directory");
  // A failed import leaves the browser's file where it was.
  EXPECT_EQ(read_text(part), "keep");
}

// --- requests that cannot be deleted --------------------------------------------------------

TEST_F(ReceiverTest, ARequestThatCannotBeDeletedIsAnsweredOnce) {
  // A non-empty folder under a request's name: reading and deleting it both fail.
  const fs::path stuck = requests() / "stuck.json";
  // write_text makes stuck.json a folder holding a file, so the request can be neither read nor
  // deleted.
  write_text(stuck / "inside", "x");
  inbox->run_pass();
  ASSERT_TRUE(fs::exists(results() / "stuck.json"));
  fs::remove(results() / "stuck.json");
  // Three more passes give no new answer, so the inbox remembers which request it has already
  // answered while that request is still present.
  for (int pass = 0; pass < 3; ++pass) inbox->run_pass();
  EXPECT_FALSE(fs::exists(results() / "stuck.json")) << "answered again";
  // Once it can go, the next pass removes it, still without a second answer.
  fs::remove(stuck / "inside");
  // Once the folder is empty it is deleted, and still no second answer is written.
  inbox->run_pass();
  EXPECT_FALSE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(results() / "stuck.json"));
  // The same name later is a new request.
  write_text(stuck, R"({"type":"add_download"})");
  // After deletion the name is forgotten, and a new file under it is answered.
  inbox->run_pass();
  EXPECT_TRUE(fs::exists(results() / "stuck.json"));
}

// --- links, FIFOs and oversize files --------------------------------------------------------

TEST_F(ReceiverTest, LinksInTheHandOffFoldersAreNeverFollowed) {
  const fs::path user = dir / "user";
  const std::string request_text = R"({"type":"add_download"})";
  struct Case {
    std::string name;
    fs::path link;  // replaced by a link to `user` (or to the file `user`/target.json)
    bool to_file;
    std::string stem;  // the request put in the inbox (through the link when the inbox is one)
  };
  const std::vector<Case> cases = {
      {"request", requests() / "a.json", true, ""},
      {"inbox", requests(), false, "b"},
      {"results folder", results(), false, "c"},
      {"result file", results() / "d.json", true, "d"},
  };
  for (const auto& c : cases) {
    fs::remove_all(user);
    write_text(user / "target.json", request_text);
    fs::create_directories(requests());
    fs::create_directories(results());
    fs::remove_all(c.link);
    // Each case replaces one path with a link: to user/target.json for a file, or to user for a
    // folder.
    fs::create_symlink(c.to_file ? user / "target.json" : user, c.link);
    if (!c.stem.empty()) write_text(requests() / (c.stem + ".json"), request_text);
    inbox->run_pass();

    EXPECT_EQ(read_text(user / "target.json"), request_text) << c.name;
    if (c.name == "request") {
      // Answered as unreadable; only the link itself is gone.
      EXPECT_EQ(json::parse_strict(read_text(results() / "a.json")).value()["error"],
                std::string(HANDOFF_UNREADABLE_REQUEST));
      EXPECT_FALSE(fs::exists(fs::symlink_status(requests() / "a.json"))) << c.name;
    } else if (c.name == "inbox") {
      // With the inbox itself a link, the pass reads nothing through it. b.json stays in the
      // user's folder and gets no answer.
      EXPECT_EQ(test::folder_names(user), (std::vector<std::string>{"b.json", "target.json"})) << c.name;
      EXPECT_FALSE(fs::exists(results() / "b.json")) << c.name;
    } else if (c.name == "results folder") {
      // With the results folder a link, no answer is written through it, yet the request c.json is
      // still deleted.
      EXPECT_EQ(test::folder_names(user), std::vector<std::string>{"target.json"}) << c.name;
      EXPECT_FALSE(fs::exists(requests() / "c.json")) << c.name;
    } else {
      // The link was replaced by the answer, not written through.
      EXPECT_FALSE(fs::is_symlink(results() / "d.json")) << c.name;
      EXPECT_EQ(json::parse_strict(read_text(results() / "d.json")).value()["error"],
                std::string(HANDOFF_MISSING_URL));
    }
    // The link and the results folder are removed so that the next case rebuilds both as real
    // folders.
    fs::remove_all(c.link);
    fs::remove_all(results());
  }
}

TEST_F(ReceiverTest, AFifoOrAnOversizeRequestIsUnreadableAndLaterRequestsAreAnswered) {
  ASSERT_EQ(::mkfifo((requests() / "fifo.json").c_str(), 0600), 0);
  // A well-formed request, but above the 4 MiB that any request may take.
  write_text(requests() / "big.json",
             R"({"type":"add_download","pad":")" + std::string(5 << 20, 'a') + R"("})");
  write_text(requests() / "later.json", R"({"type":"add_download"})");
  // The pass runs on its own thread so that a pass blocked on the FIFO shows up as a 10 s timeout
  // instead of a hung test. The big request is 5 << 20 bytes, 5 MiB, above the 4 MiB limit.
  auto pass = std::async(std::launch::async, [&] { inbox->run_pass(); });
  if (pass.wait_for(10s) != std::future_status::ready) {
    // Give the blocked reader its writer so that the test can end.
    const int w = ::open((requests() / "fifo.json").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    FAIL() << "the pass waited on the FIFO";
  }
  for (const char* stem : {"fifo", "big"}) {
    auto text = read_text(results() / (std::string(stem) + ".json"));
    EXPECT_EQ(json::parse_strict(text).value()["error"], std::string(HANDOFF_UNREADABLE_REQUEST)) << stem;
    // Both requests are gone from the inbox, the FIFO as well as the file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(requests() / (std::string(stem) + ".json")))) << stem;
  }
  // later.json is still answered in the same pass, so the two bad requests did not end it.
  EXPECT_EQ(json::parse_strict(read_text(results() / "later.json")).value()["error"],
            std::string(HANDOFF_MISSING_URL));
}

TEST_F(ImportTest, ATransferFolderThatIsALinkIsNotUsed) {
  // The user's own file, reached through a link in place of the transfer folder.
  const fs::path documents = dir / "Documents";
  write_text(documents / "tax.part", "tax");
  // The transfers folder is replaced by a link to the user's Documents folder. The import must not
  // take a file through it.
  fs::remove_all(transfers());
  fs::create_symlink(documents, transfers());
  request("t", import_request(transfers() / "tax.part", {{"filename", "tax.pdf"}}));
  EXPECT_EQ(answer("t")["error"], "browser-transferred file is no longer available");
  EXPECT_EQ(read_text(documents / "tax.part"), "tax");
  EXPECT_TRUE(rows().empty());
}

TEST_F(ReceiverTest, MissingInboxIsWaitedOut) {
  // A pass with no inbox folder must not fail, and a request written later is answered by the next
  // pass.
  fs::remove_all(requests());
  inbox->run_pass();
  write_text(requests() / "late.json", R"({"type":"add_download"})");
  EXPECT_EQ(answer("late")["error"], "Browser handoff did not contain a URL");
}

}  // namespace
}  // namespace tvl::browser
