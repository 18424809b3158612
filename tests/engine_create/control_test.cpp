/*
 * Tests pause, cancel, remove and resume, and their bulk forms, against a fixture that holds the
 * store, a local HTTP server and the engine state. Some tests place fake run tasks in the active
 * map, so that a request only sets flags on a DownloadControl and wakes it. Others run real
 * rate-limited downloads to see which files stay on disk. Two race tests use a barrier to release
 * a scheduler pass and a stop request together, then check that the answer given matches the state
 * the download ends in. A SQLite trigger that aborts status updates simulates a store that refuses
 * a write.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <barrier>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/control.hpp"
#include "engine/create_download.hpp"
#include "engine/scheduler.hpp"
#include "engine/signed_links.hpp"
#include "support/content.hpp"
#include "support/engine_fixture.hpp"
#include "support/files.hpp"

namespace tvl::engine::testing {
namespace {

using test::EngineFixture;
using test::poll_until;
using namespace std::chrono_literals;

constexpr std::uint64_t MIB = 1024 * 1024;

class Control : public EngineFixture {
 protected:
  Control() : EngineFixture(test::FEW_RETRIES) {}

  // Success maps to "<success>" and failure to its outer message, so one string comparison checks
  // both the outcome and the message.
  std::string error_of(const Status& s) { return s ? "<success>" : s.error().outer(); }

  // Registers a DownloadControl under the id without starting any worker, so the control functions
  // see a run task and act only on its flags. Nothing else takes it out of active, so each test
  // removes its fake tasks at the end.
  std::shared_ptr<DownloadControl> fake_run_task(const std::string& id) {
    auto control = std::make_shared<DownloadControl>();
    EXPECT_TRUE(state.active->insert(id, control));
    return control;
  }

  // A download that is fetching slowly and already has bytes in its part files.
  db::DownloadRecord running_download(const std::string& path) {
    test::Route route;
    route.size = 2 * MIB + 7;
    route.rate_limit_bps = 100'000;
    server.route(path, route);
    auto r = add_download(state, server.url(path), std::nullopt, 2);
    EXPECT_TRUE(r.has_value()) << r.error().full();
    if (!r) return {};
    // Waiting for part bytes guarantees there is data on disk that a later keep or delete can be
    // checked against.
    EXPECT_TRUE(poll_until(10s, [&] { return part_bytes(*r) > 0; }))
        << status(r->id) << " after " << server.requests_for(path).size() << " requests";
    return *r;
  }

  bool any_file(const db::DownloadRecord& r) {
    // Counts part files, the final file and the temporary file, so a leftover of any kind shows
    // up.
    return any_part_file(r) || std::filesystem::exists(r.save_path) ||
           std::filesystem::exists(temp_file_path(r.save_path));
  }
};

TEST_F(Control, RefusalsAndStatusChangesWithoutARunTask) {
  hold_queue();
  // Both failed rows share this signed link, so only the stored error decides whether a resume is
  // refused as expired.
  const std::string signed_url = "http://127.0.0.1:9/x?X-Amz-Signature=s&X-Amz-Expires=60";
  stored(record("fin", "finalizing"));
  stored(record("done", "completed"));
  auto expired = record("expired", "failed", signed_url);
  expired.error = std::string(EXPIRED_LINK_MESSAGE);
  stored(expired);
  auto other_failure = record("broken", "failed", signed_url);
  other_failure.error = "HTTP 404 Not Found";
  stored(other_failure);
  stored(record("stopping", "paused"));
  // A paused row whose run task is still in active counts as still stopping.
  fake_run_task("stopping");
  stored(record("moving", "paused"));
  state.moving_ids->insert("moving");
  stored(record("stopped", "cancelled"));

  struct Case {
    std::string what;
    std::function<Status()> call;
    std::string id;
    std::string expected_error;  // empty: success
    std::string status_after;    // "<no row>" when there is none
  };
  // The cases run in order and share rows; the last two depend on each other, first pausing the
  // completed row and then resuming it.
  const std::vector<Case> cases = {
      {"pause finalizing", [&] { return pause_one_download(state, "fin"); }, "fin",
       "download is finalizing its completed segments and cannot be paused", "finalizing"},
      {"cancel finalizing", [&] { return cancel_download(state, "fin", true); }, "fin",
       "download is finalizing its completed segments; wait for finalization to finish before cancelling",
       "finalizing"},
      {"remove finalizing", [&] { return remove_download(state, "fin", true); }, "fin",
       "download is finalizing its completed segments; wait for finalization to finish before deleting it",
       "finalizing"},
      {"resume completed", [&] { return resume_download(state, "done"); }, "done",
       "download is already complete", "completed"},
      {"resume missing", [&] { return resume_download(state, "nope"); }, "nope", "download not found",
       "<no row>"},
      {"resume expired link", [&] { return resume_download(state, "expired"); }, "expired",
       std::string(EXPIRED_LINK_MESSAGE), "failed"},
      {"resume still stopping", [&] { return resume_download(state, "stopping"); }, "stopping",
       "download workers are still stopping; try resume again in a moment", "paused"},
      {"resume while moving", [&] { return resume_download(state, "moving"); }, "moving",
       std::string(BEING_MOVED_MESSAGE), "paused"},
      {"cancel while moving", [&] { return cancel_download(state, "moving", false); }, "moving",
       std::string(BEING_MOVED_MESSAGE), "paused"},
      {"remove while moving", [&] { return remove_download(state, "moving", true); }, "moving",
       std::string(BEING_MOVED_MESSAGE), "paused"},
      {"pause missing", [&] { return pause_one_download(state, "nope"); }, "nope", "", "<no row>"},
      {"cancel missing", [&] { return cancel_download(state, "nope", true); }, "nope", "", "<no row>"},
      {"remove missing", [&] { return remove_download(state, "nope", true); }, "nope", "", "<no row>"},
      {"resume other failure", [&] { return resume_download(state, "broken"); }, "broken", "", "queued"},
      {"resume cancelled", [&] { return resume_download(state, "stopped"); }, "stopped", "", "queued"},
      {"pause completed", [&] { return pause_one_download(state, "done"); }, "done", "", "paused"},
      {"then resume it", [&] { return resume_download(state, "done"); }, "done", "", "queued"},
  };
  for (const Case& c : cases) {
    // Recorded events are cleared so each case counts only the events it caused.
    app->clear();
    const Status s = c.call();
    EXPECT_EQ(c.expected_error.empty() ? "<success>" : c.expected_error, error_of(s)) << c.what;
    EXPECT_EQ(status(c.id), c.status_after) << c.what;
    // Changes are announced; refusals and absent rows are not.
    const bool changed = s && c.status_after != "<no row>";
    EXPECT_EQ(app->events_named("download-updated").size(), changed ? 1u : 0u) << c.what;
  }
  state.active->remove("stopping");
}

TEST_F(Control, RequestsSetTheFlagsOfTheRunTaskAndWakeIt) {
  hold_queue();
  for (const char* id : {"p", "c", "r"}) stored(record(id, "downloading"));
  // Stored headers for "r" must be dropped when the row is removed, which is checked below.
  state.request_headers->insert_or_assign("r", RequestHeaders{"ref", std::nullopt, std::nullopt});
  auto p = fake_run_task("p");
  auto c = fake_run_task("c");
  auto r = fake_run_task("r");
  // The subscriptions are taken before the requests, so has_changed reports only wake-ups those
  // requests caused.
  auto sub_p = p->signal.subscribe();
  auto sub_c = c->signal.subscribe();
  auto sub_r = r->signal.subscribe();

  ASSERT_TRUE(pause_one_download(state, "p").has_value());
  ASSERT_TRUE(cancel_download(state, "c", true).has_value());
  ASSERT_TRUE(remove_download(state, "r", false).has_value());

  EXPECT_TRUE(sub_p.has_changed() && sub_c.has_changed() && sub_r.has_changed());
  // Pause sets only paused; cancel with deleteFiles sets cancelled and delete_files; remove sets
  // both cancelled and removed.
  EXPECT_TRUE(p->paused && !p->cancelled && !p->removed && !p->delete_files);
  EXPECT_TRUE(!c->paused && c->cancelled && !c->removed && c->delete_files);
  EXPECT_TRUE(!r->paused && r->cancelled && r->removed && !r->delete_files);
  EXPECT_EQ(status("p"), "paused");
  EXPECT_EQ(status("c"), "cancelled");
  EXPECT_EQ(status("r"), "<no row>");
  EXPECT_FALSE(state.request_headers->contains("r"));

  // A later request without deleteFiles does not take back the files an earlier one gave up.
  ASSERT_TRUE(remove_download(state, "c", false).has_value());
  EXPECT_TRUE(c->removed && c->delete_files);

  // A run task that has committed to completing refuses every later request, which then changes
  // nothing.
  stored(record("f", "downloading"));
  auto f = fake_run_task("f");
  // Marks the fake run task as committed, so the requests below meet it in that state.
  f->committed = true;
  EXPECT_EQ(error_of(pause_one_download(state, "f")), PAUSE_FINALIZING_MESSAGE);
  EXPECT_EQ(error_of(cancel_download(state, "f", true)), CANCEL_FINALIZING_MESSAGE);
  EXPECT_EQ(error_of(remove_download(state, "f", true)), REMOVE_FINALIZING_MESSAGE);
  EXPECT_TRUE(no_stop_requested(*f) && !f->delete_files);
  EXPECT_EQ(status("f"), "downloading");
  for (const char* id : {"p", "c", "r", "f"}) state.active->remove(id);
}

TEST_F(Control, CancelAndRemoveLeaveTheFilesTheyShould) {
  enum class Op { cancel, remove };
  struct Case {
    std::string name;
    bool during_run;
    Op op;
    bool delete_files;
    bool files_left;
  };
  // during_run chooses whether the operation meets a live run task; files_left is whether any
  // part, temporary or final file may remain afterwards.
  const std::vector<Case> cases = {
      // Without a run task a cancel never deletes; only a removal with deleteFiles does.
      {"cancel-stopped-delete", false, Op::cancel, true, true},
      {"remove-stopped-keep", false, Op::remove, false, true},
      {"remove-stopped-delete", false, Op::remove, true, false},
      {"cancel-running-keep", true, Op::cancel, false, true},
      {"cancel-running-delete", true, Op::cancel, true, false},
      {"remove-running-keep", true, Op::remove, false, true},
      {"remove-running-delete", true, Op::remove, true, false},
  };
  for (const Case& c : cases) {
    const db::DownloadRecord r = running_download("/slow/" + c.name + ".bin");
    ASSERT_FALSE(r.id.empty()) << c.name;
    // For the stopped cases the download is paused and its run task waited out, so the operation
    // finds no run task.
    if (!c.during_run) {
      ASSERT_TRUE(pause_one_download(state, r.id).has_value());
      ASSERT_TRUE(wait_inactive(r.id)) << c.name;
      ASSERT_EQ(status(r.id), "paused") << c.name;
    }
    const std::uint64_t before = part_bytes(r);
    ASSERT_GT(before, 0u) << c.name;

    const Status s = c.op == Op::cancel ? cancel_download(state, r.id, c.delete_files)
                                        : remove_download(state, r.id, c.delete_files);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().full();
    // The run task has to leave active before the file checks, since it may still be deleting or
    // flushing parts.
    ASSERT_TRUE(wait_inactive(r.id)) << c.name;

    if (c.op == Op::remove) {
      EXPECT_EQ(status(r.id), "<no row>") << c.name;
    } else {
      const auto after = find_row(r.id);
      ASSERT_TRUE(after.has_value()) << c.name;
      EXPECT_EQ(after->status, "cancelled") << c.name;
      // A cancelled row records exactly the bytes held in its part files.
      EXPECT_EQ(after->downloaded, part_bytes(r)) << c.name;
    }
    EXPECT_EQ(any_file(r), c.files_left) << c.name;
    if (c.files_left) {
      // Kept parts never shrink, and at the route's rate the download cannot have finished, so no
      // final file exists.
      EXPECT_GE(part_bytes(r), before) << c.name;
      EXPECT_FALSE(std::filesystem::exists(r.save_path)) << c.name;
    }
  }
}

// A pause, cancel or remove that is answered with success wins over a scheduler pass starting
// the same download at that moment: a removed download leaves no file and a cancelled one never
// ends completed. One that comes too late is refused as finalizing and the download completes.
TEST_F(Control, StopRequestsRacingTheStartOfTheSameDownloadWinOrAreRefused) {
  server.serve("/race.bin", 3000);
  enum class Op { remove, cancel };
  // The loop is bounded by both 400 rounds and 40 seconds; at least 20 rounds must fit to count as
  // a real race test.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  int runs = 0;
  for (int i = 0; i < 400 && std::chrono::steady_clock::now() < deadline; ++i, ++runs) {
    const Op op = i % 2 == 0 ? Op::remove : Op::cancel;
    // Half of them have their parts on disk already and go straight to assembly.
    const bool parts_ready = i % 4 < 2;
    auto r = record("race" + std::to_string(i), "queued", server.url("/race.bin"));
    r.total_size = 3000;
    r.connections = 2;
    stored(r);
    if (parts_ready) {
      std::filesystem::create_directories(root());
      // The two 1500-byte parts together make the whole 3000-byte file for the two connections.
      std::ofstream(segment_part_path(r.save_path, 0), std::ios::binary) << std::string(1500, 'a');
      std::ofstream(segment_part_path(r.save_path, 1), std::ios::binary) << std::string(1500, 'b');
    }

    Status answer;
    {
      // The two-party barrier releases the scheduler pass and the stop request together; the
      // jthread joins at the end of the block, so the pass has returned before anything is
      // checked.
      std::barrier sync(2);
      std::jthread pass([&] {
        sync.arrive_and_wait();
        schedule_queued_downloads(state);
      });
      sync.arrive_and_wait();
      answer = op == Op::remove ? remove_download(state, r.id, true) : cancel_download(state, r.id, false);
    }
    ASSERT_TRUE(wait_inactive(r.id)) << r.id;
    const std::string now = status(r.id);
    // A refusal is acceptable only if it carries the finalizing message and the download goes on
    // to complete.
    if (!answer) {
      EXPECT_EQ(answer.error().outer(),
                op == Op::remove ? REMOVE_FINALIZING_MESSAGE : CANCEL_FINALIZING_MESSAGE)
          << r.id;
      EXPECT_EQ(now, "completed") << r.id;
      continue;
    }
    if (op == Op::remove) {
      EXPECT_EQ(now, "<no row>") << r.id;
      EXPECT_FALSE(any_file(r)) << r.id;
    } else {
      EXPECT_EQ(now, "cancelled") << r.id;
    }
  }
  EXPECT_GE(runs, 20);
}

TEST_F(Control, RemovingACompletedDownloadDeletesItsFileOnlyWhenAsked) {
  server.serve("/done.bin", 5000);
  // The first pass keeps the file and the second deletes it; each pass adds a new download from
  // the same URL.
  for (const bool delete_files : {false, true}) {
    auto r = add_download(state, server.url("/done.bin"), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(wait_for_status(r->id, "completed"));
    ASSERT_TRUE(wait_inactive(r->id));
    ASSERT_TRUE(remove_download(state, r->id, delete_files).has_value());
    EXPECT_EQ(status(r->id), "<no row>");
    EXPECT_EQ(std::filesystem::exists(r->save_path), !delete_files);
  }
}

// A finished download that is paused or cancelled keeps its file as its own: removing it with
// deleteFiles deletes the file, and fetching it again puts the new file in its place rather than
// beside it. A file that replaced it meanwhile is the user's, and is neither deleted nor replaced.
TEST_F(Control, FinishedDownloadStoppedAfterwardsKnowsItsFile) {
  enum class Stop { pause, cancel };
  enum class Then { remove, resume };
  struct Case {
    std::string name;
    Stop stop;
    bool replaced_by_user;
    Then then;
  };
  const std::vector<Case> cases = {
      {"paused-removed", Stop::pause, false, Then::remove},
      {"cancelled-removed", Stop::cancel, false, Then::remove},
      {"paused-fetched-again", Stop::pause, false, Then::resume},
      {"cancelled-fetched-again", Stop::cancel, false, Then::resume},
      {"users-removed", Stop::pause, true, Then::remove},
      {"users-fetched-again", Stop::cancel, true, Then::resume},
  };
  for (const Case& c : cases) {
    const std::string path = "/" + c.name + ".bin";
    server.serve(path, 300000);
    auto r = add_download(state, server.url(path), std::nullopt, 3);
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_TRUE(wait_for_status(r->id, "completed")) << c.name;
    ASSERT_TRUE(wait_inactive(r->id)) << c.name;
    const std::filesystem::path folder = std::filesystem::path(r->save_path).parent_path();
    // Lists the folder entries that start with the case name, so a leftover or a numbered copy
    // shows up as an extra name.
    const auto names = [&] {
      std::set<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with(c.name)) out.insert(e.path().filename().string());
      return out;
    };

    ASSERT_TRUE(
        (c.stop == Stop::pause ? pause_one_download(state, r->id) : cancel_download(state, r->id, false))
            .has_value())
        << c.name;
    // The download's file is swapped for different content at the same path.
    if (c.replaced_by_user) {
      std::filesystem::remove(r->save_path);
      test::write_text(r->save_path, "the user's own file");
    }

    if (c.then == Then::remove) {
      ASSERT_TRUE(remove_download(state, r->id, true).has_value()) << c.name;
      if (c.replaced_by_user) {
        // Only the user's file remains, untouched, even though deleteFiles was given.
        EXPECT_EQ(names(), std::set<std::string>{c.name + ".bin"}) << c.name;
        EXPECT_EQ(test::read_text(r->save_path), "the user's own file") << c.name;
      } else {
        EXPECT_TRUE(names().empty()) << c.name;
      }
      continue;
    }

    ASSERT_TRUE(resume_download(state, r->id).has_value()) << c.name;
    ASSERT_TRUE(wait_for_status(r->id, "completed")) << c.name << ": " << find_row(r->id)->error.value_or("");
    ASSERT_TRUE(wait_inactive(r->id)) << c.name;
    const auto again = find_row(r->id);
    if (c.replaced_by_user) {
      // The file at the old path is the user's, so the fresh fetch lands at the numbered " (1)"
      // name beside it.
      EXPECT_EQ(names(), (std::set<std::string>{c.name + ".bin", c.name + " (1).bin"})) << c.name;
      EXPECT_EQ(test::read_text(r->save_path), "the user's own file") << c.name;
      EXPECT_EQ(again->save_path, (folder / (c.name + " (1).bin")).string()) << c.name;
    } else {
      EXPECT_EQ(names(), std::set<std::string>{c.name + ".bin"}) << c.name;
      EXPECT_EQ(again->save_path, r->save_path) << c.name;
    }
    // In every fetched-again case the final file must be byte for byte what the server serves.
    EXPECT_EQ(test::file_sha256(again->save_path), server.expected_sha256(path)) << c.name;
  }
}

// Stops must not wait for the server's answer or for the back-off to run out.
TEST_F(Control, PauseAndCancelTakeEffectDuringTheResponseHeadAndTheBackOff) {
  // With a 60-second retry delay, a worker in back-off would wait a minute; stopping within the
  // 10-second wait below shows that the stop cuts the wait short.
  update_settings([](auto& s) {
    s.retry_count = 3;
    s.retry_delay_ms = 60'000;
  });
  struct Case {
    std::string name;
    bool in_backoff;
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"head-pause", false, false},
      {"head-cancel", false, true},
      {"backoff-pause", true, false},
      {"backoff-cancel", true, true},
  };
  for (const Case& c : cases) {
    const std::string path = "/stuck/" + c.name + ".bin";
    test::Route route;
    route.size = 1000;
    // The back-off cases answer 503 from the first request on; the head cases delay the response
    // head by 60 seconds, so the worker is stuck waiting on it.
    if (c.in_backoff)
      route.status_from = {{1, 503}};
    else
      route.head_delay = 60s;
    server.route(path, route);
    auto rec = record(c.name, "queued", server.url(path));
    rec.save_path = (dir / (c.name + ".bin")).string();
    stored(rec);
    schedule_queued_downloads(state);
    // The worker has reached the server once the route has seen a request.
    ASSERT_TRUE(poll_until(10s, [&] { return !server.requests_for(path).empty(); })) << c.name;
    // Let the answer reach the worker, so that it sits in its back-off.
    if (c.in_backoff) std::this_thread::sleep_for(300ms);

    const Status s = c.cancel ? cancel_download(state, c.name, false) : pause_one_download(state, c.name);
    ASSERT_TRUE(s.has_value()) << c.name;
    ASSERT_TRUE(wait_inactive(c.name, 10s)) << c.name << " did not stop";
    EXPECT_EQ(status(c.name), c.cancel ? "cancelled" : "paused") << c.name;
    // A single request shows that no retry and no second attempt were made after the stop.
    EXPECT_EQ(server.requests_for(path).size(), 1u) << c.name;
  }
}

TEST_F(Control, PauseAllAndResumeAllChooseTheirRows) {
  hold_queue();
  const std::string signed_url = "http://127.0.0.1:9/x?X-Amz-Signature=s&X-Amz-Expires=60";
  // Maps each id to its starting status; most ids name their status, and the rest are special rows
  // set up below.
  const std::map<std::string, std::string> initial = {
      {"queued", "queued"},           {"probing", "probing"},       {"downloading", "downloading"},
      {"finalizing", "finalizing"},   {"completed", "completed"},   {"failed", "failed"},
      {"paused", "paused"},           {"cancelled", "cancelled"},   {"expired", "failed"},
      {"expired-unsigned", "failed"}, {"stopping", "paused"},       {"moving", "paused"},
      {"running", "downloading"},     {"committed", "downloading"},
  };
  for (const auto& [id, st] : initial) {
    auto r = record(id, st, id == "expired" ? signed_url : "http://127.0.0.1:9/x");
    if (id == "failed") r.error = "HTTP 404 Not Found";
    // Both expired rows carry the expired-link error, but only "expired" has a signed link, so
    // Resume All brings back "expired-unsigned" and leaves "expired" failed.
    if (id.starts_with("expired")) r.error = std::string(EXPIRED_LINK_MESSAGE);
    stored(r);
  }
  fake_run_task("stopping");
  state.moving_ids->insert("moving");
  auto running = fake_run_task("running");
  auto woken = running->signal.subscribe();
  // A run that has committed to completing keeps its row: it ends completed.
  auto committed = fake_run_task("committed");
  committed->committed = true;

  // Each event carries the row as the store holds it after the change.
  const auto events_match_rows = [&](std::size_t expected) {
    const auto events = app->events_named("download-updated");
    EXPECT_EQ(events.size(), expected);
    std::set<std::string> ids;
    for (const auto& e : events) {
      const std::string id = json::Json::parse(e.payload)["id"].get<std::string>();
      EXPECT_TRUE(ids.insert(id).second) << id;
      EXPECT_EQ(e.payload, db::serialize_download_record(row(id))) << id;
    }
    return ids;
  };

  ASSERT_TRUE(pause_active_downloads(state).has_value());
  std::map<std::string, std::string> expected = initial;
  // Pause All changes only the queued, probing and downloading rows, including "running";
  // "committed" stays downloading and "finalizing" is left alone.
  for (const char* id : {"queued", "probing", "downloading", "running"}) expected[id] = "paused";
  for (const auto& [id, st] : expected) EXPECT_EQ(status(id), st) << id;
  EXPECT_EQ(events_match_rows(4), (std::set<std::string>{"queued", "probing", "downloading", "running"}));
  EXPECT_TRUE(running->paused && !running->cancelled && woken.has_changed());
  EXPECT_TRUE(no_stop_requested(*committed));

  app->clear();
  ASSERT_TRUE(resume_stopped_downloads(state).has_value());
  // "running" is still in `active`: its run task has not ended yet.
  for (const char* id :
       {"queued", "probing", "downloading", "failed", "paused", "cancelled", "expired-unsigned"})
    expected[id] = "queued";
  for (const auto& [id, st] : expected) EXPECT_EQ(status(id), st) << id;
  events_match_rows(7);
  for (const char* id : {"stopping", "running", "committed"}) state.active->remove(id);
}

// The rows of a bulk change are written together: a store that refuses one of them leaves every
// row as it was, announces nothing and answers with its error. Run tasks asked to stop stay asked.
TEST_F(Control, BulkChangesThatTheStoreRefusesLeaveEveryRowAsItWas) {
  hold_queue();
  for (const char* id : {"a", "b", "c"}) stored(record(id, "paused"));
  for (const char* id : {"d", "e"}) stored(record(id, "downloading"));
  auto running = fake_run_task("e");
  // A separate connection to the same database file installs a trigger that aborts status updates
  // on rows b and d. Resume All touches a, b and c and fails on b; Pause All touches d and e and
  // fails on d.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(db,
                   "CREATE TRIGGER refuse BEFORE UPDATE OF status ON downloads WHEN OLD.id IN ('b','d') "
                   "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  const Status resumed = resume_stopped_downloads(state);
  ASSERT_FALSE(resumed);
  EXPECT_THAT(resumed.error().outer(), ::testing::HasSubstr("disk says no"));
  const Status paused = pause_active_downloads(state);
  ASSERT_FALSE(paused);
  EXPECT_THAT(paused.error().outer(), ::testing::HasSubstr("disk says no"));

  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(status(id), "paused") << id;
  for (const char* id : {"d", "e"}) EXPECT_EQ(status(id), "downloading") << id;
  EXPECT_TRUE(app->events_named("download-updated").empty());
  EXPECT_TRUE(running->paused);
  state.active->remove("e");
}

// Resume All runs the scheduler before it answers: as many as the limit allows are started.
TEST_F(Control, ResumeAllStartsWhatTheLimitAllowsBeforeItAnswers) {
  // The limit is 2 and the route runs at 100,000 bytes per second for 2 MiB, so the two started
  // downloads stay active well past the checks.
  update_settings([](auto& s) { s.max_active_downloads = 2; });
  test::Route slow;
  slow.size = 2 * MIB;
  slow.rate_limit_bps = 100'000;
  server.route("/slow/all.bin", slow);
  for (int i = 0; i < 3; ++i)
    stored(record("stopped" + std::to_string(i), "paused", server.url("/slow/all.bin")));

  ASSERT_TRUE(resume_stopped_downloads(state).has_value());
  // Right after the answer, exactly the limit's worth of downloads is active.
  EXPECT_EQ(state.active->size(), 2u);
  int queued = 0;
  for (int i = 0; i < 3; ++i) queued += status("stopped" + std::to_string(i)) == "queued";
  EXPECT_GE(queued, 1);
}

// Pause All that meets a scheduler pass starting the same downloads wins: each run task the pass
// started has been asked to pause by the time Pause All answers, and every download ends paused.
TEST_F(Control, PauseAllRacingAStartingPassLeavesEveryDownloadPaused) {
  // A limit of 10 lets all four rows of a round start; 1 MiB at 20,000 bytes per second takes
  // about 52 seconds, so none finishes during its round.
  update_settings([](auto& s) { s.max_active_downloads = 10; });
  test::Route slow;
  slow.size = MIB;
  slow.rate_limit_bps = 20'000;
  server.route("/slow/race.bin", slow);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int rounds = 0;
  // Rounds are bounded by 50 and by a 20-second deadline, and at least 5 must fit.
  for (int i = 0; i < 50 && std::chrono::steady_clock::now() < deadline; ++i, ++rounds) {
    std::vector<std::string> ids;
    for (int k = 0; k < 4; ++k) {
      ids.push_back("race" + std::to_string(i) + "-" + std::to_string(k));
      stored(record(ids.back(), "queued", server.url("/slow/race.bin")));
    }
    Status answer;
    {
      std::barrier sync(2);
      std::jthread pass([&] {
        sync.arrive_and_wait();
        schedule_queued_downloads(state);
      });
      sync.arrive_and_wait();
      answer = pause_active_downloads(state);
    }
    ASSERT_TRUE(answer.has_value()) << answer.error().full();
    for (const auto& id : ids) {
      // If the pass started this download, its run task must already carry the pause flag at the
      // moment Pause All answers.
      if (auto control = state.active->get(id)) {
        EXPECT_TRUE((*control)->paused) << id;
      }
      ASSERT_TRUE(wait_inactive(id, 10s)) << id;
      EXPECT_EQ(status(id), "paused") << id;
    }
  }
  EXPECT_GE(rounds, 5);
}

}  // namespace
}  // namespace tvl::engine::testing
