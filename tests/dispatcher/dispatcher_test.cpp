/*
 * Tests for the command dispatcher and its command table. A Dispatcher is built from a
 * CommandTable and a function that yields the shared AppState. `send` wraps a name, JSON arguments
 * and a ReplyBox callback into a CommandRequest, and `invoke_dispatch` returns whether the name
 * was handled. A reply reaches the callback on the calling thread for main-thread commands, or
 * later from another thread for task commands. `standard_with` keeps the standard table but swaps
 * in test work for chosen commands, and Recorder captures the arguments that work receives. The
 * last tests run the real work against a download store in a temporary folder.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "db/download_store.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace tvl::app {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Collects the one reply of a request and the thread it came from.
class ReplyBox {
 public:
  // The callback captures `this`, so the box must outlive every call to it. It counts replies so
  // that tests can check a request was answered exactly once, and it records the replying thread
  // for the threading tests.
  std::function<void(Result<platform::Answer>)> sink() {
    return [this](Result<platform::Answer> r) {
      std::lock_guard lock(mu_);
      ++count_;
      result_ = platform::answer_value(std::move(r));
      thread_ = std::this_thread::get_id();
      cv_.notify_all();
    };
  }
  // Waits at most 10 seconds for a first reply and returns false on timeout, so a missing reply
  // fails an ASSERT instead of hanging the test. Main-thread commands have already replied when
  // `send` returns, so their tests read `result()` without waiting.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return count_ > 0; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  Result<Json> result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  std::thread::id thread() {
    std::lock_guard lock(mu_);
    return thread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  // Starts as a failure, so reading the result before any reply never looks like a success.
  Result<Json> result_ = fail("no reply");
  // A default-constructed id, which equals no real thread, until a reply arrives.
  std::thread::id thread_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder holding the database and settings paths, and starts
  // from default settings.
  DispatcherTest() {
    state_ = std::make_shared<engine::AppState>(
        engine::make_app_state(folder_.path() / "tvl.sqlite3", nullptr, folder_.path() / "settings.json",
                               std::make_shared<settings::SharedSettings>(settings::AppSettings{}), nullptr));
  }

  Dispatcher dispatcher(CommandTable table) {
    // The provider lambda holds a copy of the shared pointer and hands the same state to every
    // request.
    return Dispatcher(std::move(table), [state = state_] { return state; });
  }

  // Sends one request and returns whether it was handled; the reply lands in `box`.
  bool send(const Dispatcher& d, std::string name, Json args, ReplyBox& box) {
    // False means the dispatcher did not take the name, and in that case the box gets no reply.
    return d.invoke_dispatch(platform::CommandRequest{std::move(name), std::move(args), box.sink()});
  }

  test::TempDir folder_;
  std::shared_ptr<engine::AppState> state_;
};

// The page's table with the work of some commands put in the test's hands.
CommandTable standard_with(const std::vector<std::pair<std::string, CommandWork>>& replaced) {
  // Copies the standard specs so that thread placement and argument checks stay as in the real
  // table and only the work changes.
  std::vector<CommandSpec> commands = CommandTable::standard().commands();
  for (const auto& [name, work] : replaced) {
    auto it = std::ranges::find(commands, name, &CommandSpec::name);
    // Flags a misspelled command name instead of silently leaving the table unchanged.
    EXPECT_NE(it, commands.end()) << name;
    if (it != commands.end()) it->work = work;
  }
  return CommandTable(std::move(commands));
}

// Work that remembers the arguments it was given.
struct Recorder {
  // Atomic because task commands run the work on other threads. `last` is guarded by `mu`, and
  // readers lock it when the work may have run elsewhere.
  std::atomic<int> calls{0};
  std::mutex mu;
  CommandArgs last;

  // `answer` is captured by value. The default null is the reply the main-thread test expects.
  CommandWork work(Json answer = nullptr) {
    return [this, answer](const engine::AppState&, const CommandArgs& args) -> Result<Json> {
      ++calls;
      std::lock_guard lock(mu);
      last = args;
      return answer;
    };
  }
};

TEST(CommandTableTest, HoldsTheCommandsWithTheirThreads) {
  const CommandTable table = CommandTable::standard();
  // Adding or removing a command changes this count and the uniqueness count below.
  EXPECT_EQ(table.commands().size(), 27u);
  std::set<std::string> names, tasks;
  for (const auto& c : table.commands()) {
    names.insert(c.name);
    // Collects the commands that run as tasks, so that moving any command between the main thread
    // and tasks breaks the exact set checked below.
    if (c.runs_on == RunsOn::task) tasks.insert(c.name);
    EXPECT_TRUE(c.work) << c.name << " has no work";
  }
  EXPECT_EQ(names.size(), 27u) << "names are unique";
  // The bulk changes run as tasks too, so that a long history does not hold up the main loop.
  EXPECT_EQ(tasks,
            (std::set<std::string>{"add_download", "refresh_download_source", "move_download",
                                   "network_speed_test", "check_for_updates", "download_update_installer",
                                   "pause_all_downloads", "resume_all_downloads"}));
}

TEST_F(DispatcherTest, LeavesUnknownNamesToTheShell) {
  const Dispatcher d = dispatcher(CommandTable::standard());
  // Names are matched exactly, so changes of case, padding with spaces and the empty name are all
  // left unhandled and get no reply.
  for (const char* name :
       {"List_downloads", "LIST_DOWNLOADS", "list_downloads ", " list_downloads", "", "nope"}) {
    ReplyBox box;
    EXPECT_FALSE(send(d, name, Json::object(), box)) << "'" << name << "'";
    EXPECT_EQ(box.count(), 0) << "'" << name << "'";
  }
}

TEST_F(DispatcherTest, CommandWithoutWorkIsUnknown) {
  ReplyBox box;
  // An empty CommandWork in the spec makes the name count as unknown, even though it appears in
  // the table.
  EXPECT_FALSE(
      send(dispatcher(standard_with({{"pause_download", {}}})), "pause_download", Json{{"id", "a"}}, box));
  EXPECT_EQ(box.count(), 0);
}

TEST_F(DispatcherTest, RefusesMissingAndIllTypedArgumentsBeforeAnyWork) {
  Recorder rec;
  std::vector<std::pair<std::string, CommandWork>> recorded;
  for (const char* name : {"pause_download", "add_download", "cancel_download", "save_settings",
                           "download_update_installer", "refresh_download_source"})
    recorded.emplace_back(name, rec.work());
  const Dispatcher d = dispatcher(standard_with(recorded));

  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Every error reads "invalid args `key` for command `name`: reason". For example, -1 is reported
  // as an integer rather than an unsigned one, 1.5 as floating point, and a 12-value positional
  // settings array as too long for the 11 fields. Array arguments are read as having no keys, so
  // `id` is reported as missing.
  const Case cases[] = {
      {"pause_download", Json::object(),
       "invalid args `id` for command `pause_download`: missing required key id"},
      {"pause_download", Json{{"id", nullptr}},
       "invalid args `id` for command `pause_download`: invalid type: null, expected a string"},
      {"pause_download", Json{{"id", 5}},
       "invalid args `id` for command `pause_download`: invalid type: integer, expected a string"},
      {"add_download", Json{{"saveDir", "/x"}},
       "invalid args `url` for command `add_download`: missing required key url"},
      {"add_download", Json{{"url", "http://127.0.0.1/f"}, {"connections", "4"}},
       "invalid args `connections` for command `add_download`: invalid type: string, expected an unsigned "
       "integer"},
      {"add_download", Json{{"url", "http://127.0.0.1/f"}, {"connections", -1}},
       "invalid args `connections` for command `add_download`: invalid type: integer, expected an unsigned "
       "integer"},
      {"add_download", Json{{"url", "http://127.0.0.1/f"}, {"connections", 1.5}},
       "invalid args `connections` for command `add_download`: invalid type: floating point, expected an "
       "unsigned "
       "integer"},
      {"add_download", Json{{"url", "http://127.0.0.1/f"}, {"saveDir", false}},
       "invalid args `saveDir` for command `add_download`: invalid type: boolean, expected a string"},
      {"cancel_download", Json{{"id", "a"}, {"deleteFiles", "true"}},
       "invalid args `deleteFiles` for command `cancel_download`: invalid type: string, expected a boolean"},
      {"cancel_download", Json{{"id", "a"}},
       "invalid args `deleteFiles` for command `cancel_download`: missing required key deleteFiles"},
      {"save_settings", Json{{"settings", "dark"}},
       "invalid args `settings` for command `save_settings`: invalid type: string, expected a settings "
       "record"},
      {"save_settings",
       Json{{"settings", Json::array({"dark", "/d", true, 12, 3, 4, 1200, 0, true, false, true, 1})}},
       "invalid args `settings` for command `save_settings`: invalid length 12, expected struct AppSettings "
       "with "
       "11 elements"},
      {"download_update_installer", Json{{"version", "1.0.8"}, {"downloadUrl", "https://x/i.exe"}},
       "invalid args `sha256` for command `download_update_installer`: missing required key sha256"},
      {"refresh_download_source", Json::array(),
       "invalid args `id` for command `refresh_download_source`: missing required key id"},
  };
  for (const auto& c : cases) {
    ReplyBox box;
    // A request with bad arguments still counts as handled. The refusal arrives as a failed reply,
    // and the wait covers the commands that run as tasks.
    ASSERT_TRUE(send(d, c.command, c.args, box)) << c.command;
    ASSERT_TRUE(box.wait()) << c.command;
    const auto r = box.result();
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error().outer(), c.error) << c.args.dump();
  }
  // No recorded work ran for any case, which shows that arguments are checked before the work is
  // called.
  EXPECT_EQ(rec.calls, 0);
}

TEST_F(DispatcherTest, SettingsArgumentIsReadAsAnAppSettingsRecord) {
  Recorder rec;
  const Dispatcher d = dispatcher(standard_with({{"save_settings", rec.work()}}));

  ReplyBox ok;
  // The object form names fields by key. Here 2u fills `retry_count` and the other fields come
  // from elsewhere.
  ASSERT_TRUE(send(d, "save_settings", Json{{"settings", {{"theme", "dark"}, {"retry_count", 2u}}}}, ok));
  // `save_settings` runs on the main thread, so the reply is already in the box without waiting.
  ASSERT_TRUE(ok.result()) << ok.result().error().full();
  EXPECT_EQ(rec.last.app_settings("settings").theme, "dark");
  EXPECT_EQ(rec.last.app_settings("settings").retry_count, 2u);

  // The positional form: values in field order, the missing trailing ones at their defaults.
  ReplyBox positional;
  // Four positional values fill theme, download_root, auto_categorize and default_connections in
  // that order, and the remaining fields keep their defaults.
  ASSERT_TRUE(
      send(d, "save_settings", Json{{"settings", Json::array({"dark", "/data", false, 5})}}, positional));
  ASSERT_TRUE(positional.result()) << positional.result().error().full();
  {
    const auto& got = rec.last.app_settings("settings");
    auto expected = settings::default_app_settings();
    expected.theme = "dark";
    expected.download_root = "/data";
    expected.auto_categorize = false;
    expected.default_connections = 5;
    EXPECT_EQ(got, expected);
  }

  ReplyBox bad;
  // A wrongly typed field inside the record fails the whole `settings` argument. `rec.calls`
  // reaches 2 because only the two valid requests reached the work.
  ASSERT_TRUE(send(d, "save_settings", Json{{"settings", {{"retry_count", "two"}}}}, bad));
  ASSERT_FALSE(bad.result());
  EXPECT_TRUE(
      bad.result().error().outer().starts_with("invalid args `settings` for command `save_settings`: "))
      << bad.result().error().outer();
  EXPECT_EQ(rec.calls, 2);
}

TEST_F(DispatcherTest, NullOrMissingOptionalArgumentsAreAbsent) {
  Recorder rec;
  const Dispatcher d =
      dispatcher(standard_with({{"add_download", rec.work()}, {"prepare_browser_extension", rec.work()}}));

  ReplyBox a;
  // A null `saveDir` counts as absent, the unknown key `extra` is ignored, and the omitted
  // `connections` also reads as absent.
  ASSERT_TRUE(
      send(d, "add_download", Json{{"url", "http://127.0.0.1/f"}, {"saveDir", nullptr}, {"extra", 1}}, a));
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(a.result()) << a.result().error().full();
  {
    // `add_download` runs as a task, so the record was written on another thread and is read under
    // its mutex.
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.last.string("url"), "http://127.0.0.1/f");
    EXPECT_EQ(rec.last.optional_string("saveDir"), std::nullopt);
    EXPECT_EQ(rec.last.optional_unsigned_integer("connections"), std::nullopt);
  }

  ReplyBox b;
  ASSERT_TRUE(send(d, "add_download", Json{{"url", "u"}, {"saveDir", "/d"}, {"connections", 16}}, b));
  ASSERT_TRUE(b.wait());
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.last.optional_string("saveDir"), "/d");
    EXPECT_EQ(rec.last.optional_unsigned_integer("connections"), 16u);
  }

  // A missing key and a null value both give nullopt, and only a string value comes through.
  const std::pair<Json, std::optional<std::string>> browsers[] = {
      {Json::object(), std::nullopt},
      {Json{{"browserId", nullptr}}, std::nullopt},
      {Json{{"browserId", "edge"}}, "edge"}};
  for (const auto& [args, expected] : browsers) {
    ReplyBox box;
    ASSERT_TRUE(send(d, "prepare_browser_extension", args, box));
    ASSERT_TRUE(box.result()) << args.dump();
    EXPECT_EQ(rec.last.optional_string("browserId"), expected) << args.dump();
  }
}

TEST_F(DispatcherTest, RepliesWithTheOutermostMessageOnly) {
  const Dispatcher d = dispatcher(standard_with({
      {"get_settings",
       [](const engine::AppState&, const CommandArgs&) -> Result<Json> {
         // The error carries an inner message and one context. The reply keeps only the context,
         // so its chain has a single entry.
         return fail(Error("permission denied").context("write TVL settings"));
       }},
      {"pause_all_downloads",
       [](const engine::AppState&, const CommandArgs&) -> Result<Json> { throw std::runtime_error("boom"); }},
  }));

  ReplyBox box;
  ASSERT_TRUE(send(d, "get_settings", Json::object(), box));
  ASSERT_FALSE(box.result());
  EXPECT_EQ(box.result().error().chain(), std::vector<std::string>{"write TVL settings"});

  // A failing work still answers, so the page is never left waiting.
  ReplyBox thrown;
  ASSERT_TRUE(send(d, "pause_all_downloads", Json::object(), thrown));
  // `pause_all_downloads` is a task, so the reply must be awaited.
  ASSERT_TRUE(thrown.wait());
  ASSERT_FALSE(thrown.result());
  EXPECT_EQ(thrown.result().error().outer(), "command `pause_all_downloads` failed: boom");
}

TEST_F(DispatcherTest, MainThreadCommandRepliesBeforeReturning) {
  Recorder rec;
  ReplyBox box;
  ASSERT_TRUE(send(dispatcher(standard_with({{"pause_download", rec.work()}})), "pause_download",
                   Json{{"id", "x"}}, box));
  // The reply was delivered before `send` returned, and on the calling thread.
  EXPECT_EQ(box.count(), 1);
  EXPECT_EQ(box.thread(), std::this_thread::get_id());
  EXPECT_EQ(box.result().value(), Json(nullptr));
}

// If tasks shared one thread or ran one after another, the second request could not reply while
// the first blocks. The first would then time out and reply "second never finished", and
// `second.wait()` would fail.
TEST_F(DispatcherTest, TaskCommandsReturnAtOnceAndReplyFromTheirOwnThreads) {
  // The first request waits until the second one has replied, so the replies arrive in the
  // other order, each from a thread of its own.
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  const Dispatcher d = dispatcher(
      standard_with({{"add_download", [&](const engine::AppState&, const CommandArgs& args) -> Result<Json> {
                        if (args.string("url") == "first") {
                          std::unique_lock lock(mu);
                          if (!cv.wait_for(lock, 10s, [&] { return second_done; }))
                            return fail("second never finished");
                        }
                        return Json(args.string("url"));
                      }}}));

  ReplyBox first, second;
  ASSERT_TRUE(send(d, "add_download", Json{{"url", "first"}}, first));
  // The first request's work is still blocked, so a zero count shows that `send` returned without
  // waiting for it.
  EXPECT_EQ(first.count(), 0) << "the dispatcher does not wait for a task";
  ASSERT_TRUE(send(d, "add_download", Json{{"url", "second"}}, second));
  ASSERT_TRUE(second.wait());
  {
    // The flag is set under the mutex so that the waiting predicate sees it after the notify.
    std::lock_guard lock(mu);
    second_done = true;
  }
  cv.notify_all();
  ASSERT_TRUE(first.wait());

  EXPECT_EQ(first.result().value(), Json("first"));
  EXPECT_EQ(second.result().value(), Json("second"));
  EXPECT_NE(first.thread(), std::this_thread::get_id());
  EXPECT_NE(second.thread(), std::this_thread::get_id());
  // Distinct ids confirm that each task replied from its own thread.
  EXPECT_NE(first.thread(), second.thread());
  EXPECT_EQ(first.count(), 1);
  EXPECT_EQ(second.count(), 1);
}

TEST_F(DispatcherTest, AnswersThatTheStateIsNotReadyBeforeSetUp) {
  // A provider that returns an empty pointer stands for state that is not set up yet. The
  // dispatcher answers with an error instead of running the work.
  Dispatcher d(CommandTable::standard(), [] { return std::shared_ptr<engine::AppState>(); });
  ReplyBox box;
  ASSERT_TRUE(send(d, "list_downloads", Json::object(), box));
  ASSERT_FALSE(box.result());
  EXPECT_EQ(box.result().error().outer(), "application state is not ready");
}

// Builds a queued record whose url, filename and save path derive from the id, with created and
// updated times equal.
db::DownloadRecord sample(std::string id, std::string created_at) {
  db::DownloadRecord r;
  r.id = std::move(id);
  r.url = "http://127.0.0.1/" + r.id;
  r.filename = r.id + ".bin";
  r.save_path = "/tmp/" + r.filename;
  r.category = "Other";
  r.status = "queued";
  r.total_size = 42;
  r.connections = 4;
  r.accept_ranges = true;
  r.created_at = r.updated_at = std::move(created_at);
  return r;
}

TEST_F(DispatcherTest, ListDownloadsAnswersTheStoredRecordsInStoreOrder) {
  const Dispatcher d = dispatcher(CommandTable::standard());
  // These tests use the real command work, so the store must exist at the state's database path.
  ASSERT_TRUE(db::init_download_store(state_->db_path));

  ReplyBox empty;
  // Unexpected argument keys are ignored, and an empty store gives an empty array.
  ASSERT_TRUE(send(d, "list_downloads", Json{{"ignored", true}}, empty));
  ASSERT_TRUE(empty.result()) << empty.result().error().full();
  EXPECT_EQ(json::dump_compact(*empty.result()), "[]");

  const auto older = sample("11111111-1111-4111-8111-111111111111", "2026-01-01T00:00:00+00:00");
  // The newer record adds fractional seconds, an absent size and an error text, which exercises
  // how those are serialized.
  auto newer = sample("22222222-2222-4222-8222-222222222222", "2026-02-01T00:00:00.5+00:00");
  newer.total_size = std::nullopt;
  newer.error = "server returned HTTP 404 Not Found";
  ASSERT_TRUE(db::insert_download(state_->db_path, older));
  ASSERT_TRUE(db::insert_download(state_->db_path, newer));
  // The expected reply is built from the store's own order and serializer. The check is that the
  // reply matches them byte for byte, without assuming which record comes first.
  const auto stored = db::load_all_downloads(state_->db_path);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);

  ReplyBox filled;
  ASSERT_TRUE(send(d, "list_downloads", Json::object(), filled));
  ASSERT_TRUE(filled.result()) << filled.result().error().full();
  std::string expected = "[";
  for (std::size_t i = 0; i < stored->size(); ++i)
    expected += (i ? "," : "") + db::serialize_download_record((*stored)[i]);
  expected += "]";
  EXPECT_EQ(json::dump_compact(*filled.result()), expected);
  EXPECT_EQ((*filled.result())[0]["id"], (*stored)[0].id);
}

TEST_F(DispatcherTest, ListDownloadsRepliesWithTheStoreError) {
  // A folder where the database file should be cannot be opened as one.
  std::filesystem::create_directories(state_->db_path);
  ReplyBox box;
  ASSERT_TRUE(send(dispatcher(CommandTable::standard()), "list_downloads", Json::object(), box));
  ASSERT_FALSE(box.result());
  EXPECT_FALSE(box.result().error().outer().empty());
  // The reply carries one non-empty message, with no added context.
  EXPECT_EQ(box.result().error().chain().size(), 1u);
}

TEST_F(DispatcherTest, PauseDownloadPausesTheStoredRow) {
  const Dispatcher d = dispatcher(CommandTable::standard());
  ASSERT_TRUE(db::init_download_store(state_->db_path));
  const auto queued = sample("33333333-3333-4333-8333-333333333333", "2026-01-01T00:00:00+00:00");
  auto finalizing = sample("44444444-4444-4444-8444-444444444444", "2026-01-02T00:00:00+00:00");
  // A finalizing download is refused by the pause work, and its row keeps its status.
  finalizing.status = "finalizing";
  ASSERT_TRUE(db::insert_download(state_->db_path, queued));
  ASSERT_TRUE(db::insert_download(state_->db_path, finalizing));

  ReplyBox paused;
  ASSERT_TRUE(send(d, "pause_download", Json{{"id", queued.id}}, paused));
  ASSERT_TRUE(paused.result()) << paused.result().error().full();
  EXPECT_EQ(*paused.result(), Json(nullptr));
  EXPECT_EQ(db::load_download(state_->db_path, queued.id).value()->status, "paused");

  ReplyBox refused;
  ASSERT_TRUE(send(d, "pause_download", Json{{"id", finalizing.id}}, refused));
  ASSERT_FALSE(refused.result());
  EXPECT_EQ(refused.result().error().outer(),
            "download is finalizing its completed segments and cannot be paused");
  EXPECT_EQ(db::load_download(state_->db_path, finalizing.id).value()->status, "finalizing");

  ReplyBox missing_id;
  // The missing id is refused by the argument check before the work runs, so the finalizing row
  // still keeps its status.
  ASSERT_TRUE(send(d, "pause_download", Json::object(), missing_id));
  ASSERT_FALSE(missing_id.result());
  EXPECT_EQ(db::load_download(state_->db_path, finalizing.id).value()->status, "finalizing");
}

}  // namespace
}  // namespace tvl::app
