// Moving downloads with their files, against real stores, files and the loopback server.
#include "engine/move_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "common/file_identity.hpp"
#include "common/files.hpp"
#include "db/sqlite.hpp"
#include "engine/control.hpp"
#include "engine/placed_files.hpp"
#include "engine/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/files.hpp"
#include "support/rename_calls.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;

// Names in a folder, or nothing when it does not exist.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  // The error_code overload makes a missing folder give an empty iteration instead of throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// `wanted` appears in `seen` in this order, perhaps with other entries between.
bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  // Greedy subsequence match: the cursor moves on only when an entry equals the next wanted one.
  // Seen {a, x, b} matches wanted {a, b}, but not wanted {b, a}.
  std::size_t i = 0;
  for (const auto& s : seen)
    if (i < wanted.size() && s == wanted[i]) ++i;
  return i == wanted.size();
}

// The name a move gives its note: the id's bytes in hex.
fs::path note_path(const std::string& id) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name;
  // Each byte becomes its high nibble and then its low nibble in lower case, so the id "ab" gives
  // "6162.json".
  for (const unsigned char c : id) name += {HEX[c >> 4], HEX[c & 15]};
  return name + ".json";
}

class MoveDownload : public EngineFixture {
 protected:
  fs::path downloads() const { return dir / "downloads"; }
  fs::path elsewhere() const { return dir / "elsewhere"; }

  // A stored download of 400 bytes in four segments, with no files yet.
  db::DownloadRecord stored(const std::string& name, const std::string& status, std::uint64_t downloaded = 0,
                            std::optional<std::string> error = std::nullopt) {
    auto r = add_queued("http://127.0.0.1:9/" + name, 400, 4, true, name);
    r.status = status;
    r.downloaded = downloaded;
    r.error = std::move(error);
    // r.error carries the optional error into the store. The row is read back so the returned
    // record matches the store field for field.
    EXPECT_TRUE(db::update_download_state(db_path, r.id, status, downloaded, 0, r.error));
    return row(r.id);
  }

  Result<db::DownloadRecord> move(const std::string& id, const std::string& to,
                                  const engine::MoveOptions& options = {}) {
    return engine::relocate_download(state, id, to, options);
  }
};

TEST_F(MoveDownload, PausedPartialDownloadTakesItsPartsAlongAndCompletesFromThem) {
  Route slow;
  slow.size = 4 * MiB + 5;
  slow.rate_limit_bps = 512 * 1024;
  server.route("/resume.bin", slow);
  auto r = add_queued(server.url("/resume.bin"), slow.size, 4, true, "resume.bin");
  start(r.id);
  // Waits until the parts hold at least 1 MiB, so the pause leaves partly filled segments to carry
  // along.
  ASSERT_TRUE(wait_part_bytes(r, MiB, 20s));
  ASSERT_TRUE(engine::pause_one_download(state, r.id));
  ASSERT_TRUE(wait_idle(5s));

  // The plan is rebuilt from the size, connections and range support the run used, to learn where
  // each segment starts.
  const auto plan = engine::plan_segments(r.total_size, r.connections, r.accept_ranges);
  std::map<std::size_t, std::uint64_t> part_sizes;
  for (std::size_t i = 0; i < plan.size(); ++i)
    part_sizes[i] = fs::file_size(engine::segment_part_path(r.save_path, i));
  // Clears the recorded events, so the list of statuses checked after the move holds only the
  // move's transitions.
  app->clear();

  const auto moved = move(r.id, elsewhere().string());
  ASSERT_TRUE(moved) << moved.error().full();
  const fs::path target = elsewhere() / "resume.bin";
  EXPECT_EQ(moved->save_path, target.string());
  EXPECT_EQ(moved->status, "paused");
  EXPECT_EQ(row(r.id), *moved);
  // A paused download passes through moving and returns to paused, with no other status between.
  EXPECT_EQ(updated_statuses(r.id), (std::vector<std::string>{"moving", "paused"}));
  EXPECT_TRUE(names_in(downloads()).empty());
  for (const auto& [i, size] : part_sizes) {
    std::error_code ec;
    EXPECT_EQ(fs::file_size(engine::segment_part_path(target.string(), i), ec), size) << "part " << i;
  }
  EXPECT_FALSE(state.moving_ids->contains(r.id));

  server.clear_requests();
  // Lifting the rate limit lets the resumed run finish quickly.
  slow.rate_limit_bps = 0;
  server.route("/resume.bin", slow);
  ASSERT_TRUE(engine::resume_download(state, r.id));
  ASSERT_TRUE(wait_idle(60s));
  EXPECT_EQ(row(r.id).status, "completed");
  EXPECT_EQ(file_sha256(target.string()), server.expected_sha256("/resume.bin"));
  EXPECT_EQ(names_in(elsewhere()), std::set<std::string>{"resume.bin"});
  EXPECT_TRUE(names_in(downloads()).empty());

  // Only the bytes missing from the moved parts were fetched again.
  std::set<std::uint64_t> asked, expected;
  for (const auto& g : gets(server, "/resume.bin")) asked.insert(range_start(g));
  for (const auto& [i, size] : part_sizes)
    if (plan[i].start + size <= *plan[i].end) expected.insert(plan[i].start + size);
  EXPECT_EQ(asked, expected);
}

TEST_F(MoveDownload, RunningDownloadIsPausedMovedAndQueuedAgain) {
  Route slow;
  slow.size = 3 * MiB;
  slow.rate_limit_bps = 256 * 1024;
  server.route("/run.bin", slow);
  auto r = add_queued(server.url("/run.bin"), slow.size, 3, true, "run.bin");
  start(r.id);
  // Once 256 KiB has arrived, the move finds a running download with partial parts.
  ASSERT_TRUE(wait_part_bytes(r, 256 * 1024, 20s));
  // The limit is lifted before the move, so the run queued again after it ends quickly.
  slow.rate_limit_bps = 0;
  server.route("/run.bin", slow);

  const auto moved = move(r.id, elsewhere().string());
  ASSERT_TRUE(moved) << moved.error().full();
  const fs::path target = elsewhere() / "run.bin";
  EXPECT_EQ(moved->save_path, target.string());
  // The scheduler may have started it again before the row was read back.
  EXPECT_TRUE(moved->status == "queued" || moved->status == "downloading") << moved->status;

  ASSERT_TRUE(wait_idle(60s));
  const auto done = row(r.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.save_path, target.string());
  EXPECT_EQ(file_sha256(target.string()), server.expected_sha256("/run.bin"));
  EXPECT_TRUE(names_in(downloads()).empty());
  const auto statuses = updated_statuses(r.id);
  // in_order accepts other transitions between these, so repeated updates from the scheduler do
  // not break the check.
  EXPECT_TRUE(in_order(statuses, {"downloading", "paused", "moving", "queued", "downloading", "completed"}))
      << ::testing::PrintToString(statuses);
}

TEST_F(MoveDownload, CompletedDownloadMovesOnlyItsFileAndLosesItsStaleError) {
  // The completed row carries a stale error, and the move must clear it.
  auto r = stored("done.bin", "completed", 400, "an old note");
  write_text(r.save_path, "finished bytes");
  // A file that is not the download's shares the folder and must stay behind.
  write_text(downloads() / "neighbour.bin", "not ours");

  const auto moved = move(r.id, elsewhere().string());
  ASSERT_TRUE(moved) << moved.error().full();
  EXPECT_EQ(moved->status, "completed");
  EXPECT_EQ(moved->error, std::nullopt);
  EXPECT_EQ(read_text(elsewhere() / "done.bin"), "finished bytes");
  EXPECT_EQ(names_in(downloads()), std::set<std::string>{"neighbour.bin"});
  EXPECT_EQ(updated_statuses(r.id), (std::vector<std::string>{"moving", "completed"}));
}

TEST_F(MoveDownload, EveryKindOfFileMovesAndTheStatusComesBack) {
  struct Case {
    std::string status;
    std::optional<std::string> error;
    std::vector<std::string> suffixes;  // files of the download, after its save path
    std::uint64_t downloaded;
  };
  // Each status comes with its own count and error; after the move both must be unchanged. Only
  // listed files exist, so the failed case has no temporary file and the cancelled case only part
  // 003.
  const std::vector<Case> cases = {
      {"failed", "server said no", {".tvl.part.000", ".tvl.part.001"}, 150},
      {"cancelled", std::nullopt, {".tvl.tmp", ".tvl.part.003"}, 400},
      {"paused", std::nullopt, {}, 0},  // never received a byte: only the row moves
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.status);
    const std::string name = "kind" + std::to_string(k) + ".bin";
    auto r = stored(name, c.status, c.downloaded, c.error);
    // Each file holds its own suffix as text, so reading it after the move shows it reached the
    // matching name.
    for (const auto& s : c.suffixes) write_text(r.save_path + s, s);

    const auto moved = move(r.id, elsewhere().string());
    ASSERT_TRUE(moved) << moved.error().full();
    EXPECT_EQ(moved->status, c.status);
    EXPECT_EQ(moved->error, c.error);
    EXPECT_EQ(moved->save_path, (elsewhere() / name).string());
    for (const auto& s : c.suffixes) {
      EXPECT_EQ(read_text(elsewhere() / (name + s)), s);
      EXPECT_FALSE(fs::exists(r.save_path + s));
    }
  }
}

TEST_F(MoveDownload, SameFolderUnderAnotherSpellingMovesNothing) {
  auto r = stored("same.bin", "completed", 400);
  write_text(r.save_path, "data");
  fs::create_directory_symlink(downloads(), dir / "link-to-downloads");

  // Trailing slashes, a doubled slash, a '.' component and a symlink all name the downloads
  // folder. Each must count as the same place, so the file stays where it is.
  for (const std::string& spelling :
       {downloads().string() + "/", downloads().string() + "//", (downloads() / "." / "").string(),
        (dir / "link-to-downloads").string()}) {
    SCOPED_TRACE(spelling);
    // Events are cleared on each pass, so every spelling's status list is checked on its own.
    app->clear();
    const auto moved = move(r.id, spelling);
    ASSERT_TRUE(moved) << moved.error().full();
    EXPECT_EQ(moved->save_path, r.save_path);
    EXPECT_EQ(moved->status, "completed");
    EXPECT_EQ(read_text(r.save_path), "data");
    // Even a move onto the same folder passes through moving before the status comes back.
    EXPECT_EQ(updated_statuses(r.id), (std::vector<std::string>{"moving", "completed"}));
  }

  // Letter case is part of a folder's name here: this is another folder, and the file goes there.
  const fs::path other_case = dir / "Downloads";
  const auto moved = move(r.id, other_case.string());
  ASSERT_TRUE(moved) << moved.error().full();
  EXPECT_EQ(moved->save_path, (other_case / "same.bin").string());
  EXPECT_EQ(read_text(other_case / "same.bin"), "data");
}

TEST_F(MoveDownload, RefusalsLeaveRowAndFilesAsTheyWere) {
  // A plain file where the destination folder should be makes creating that folder fail.
  write_text(dir / "a-file", "x");
  auto taken_by_file = stored("clash.bin", "paused", 100);
  write_text(taken_by_file.save_path + ".tvl.part.000", "0123456789");
  write_text(elsewhere() / "clash.bin", "someone else's");

  auto taken_by_row = stored("shared.bin", "paused", 100);
  write_text(taken_by_row.save_path + ".tvl.part.000", "0123456789");
  auto holder = stored("shared.bin", "queued");
  // Another row now claims the target path. That counts as taken even though no file stands there.
  ASSERT_TRUE(db::update_download_save_path(db_path, holder.id, (elsewhere() / "shared.bin").string()));

  auto vanished = stored("vanished.bin", "completed", 400);
  auto file_gone = stored("parts-left.bin", "completed", 400);
  // vanished has no file of any kind at its save path, and file_gone only a leftover part. The
  // table shows that each gets its own refusal.
  write_text(file_gone.save_path + ".tvl.part.002", "left over");
  auto copy_name_taken = stored("copy.bin", "completed", 100);
  write_text(copy_name_taken.save_path, "downloaded");
  // A file under the temporary copy name, with the .tvl-move suffix, belongs to the user and also
  // blocks the move.
  write_text(elsewhere() / "copy.bin.tvl-move", "the user's own");
  auto moving = stored("moving.bin", "moving");
  // Its row still reads downloading, but its run has committed to assembling.
  auto committing = stored("committing.bin", "downloading");
  // A control marked committed in the active set makes a row that still reads downloading count as
  // finalizing.
  auto committed = std::make_shared<engine::DownloadControl>();
  committed->committed = true;
  ASSERT_TRUE(state.active->insert(committing.id, committed));
  auto finalizing = stored("final.bin", "finalizing", 400);

  struct Case {
    const db::DownloadRecord* download;
    std::string to;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&taken_by_file, "", "choose a destination folder"},
      {&taken_by_file, " \t\u3000", "choose a destination folder"},
      {&taken_by_file, (dir / "a-file").string(), "create destination folder " + (dir / "a-file").string()},
      {&taken_by_file, elsewhere().string(),
       "destination already contains " + (elsewhere() / "clash.bin").string()},
      {&taken_by_row, elsewhere().string(),
       "destination already contains " + (elsewhere() / "shared.bin").string()},
      {&copy_name_taken, elsewhere().string(),
       "destination already contains " + (elsewhere() / "copy.bin.tvl-move").string()},
      {&vanished, elsewhere().string(), "partial download files are missing from " + vanished.save_path},
      {&file_gone, elsewhere().string(), "downloaded file no longer exists at " + file_gone.save_path},
      {&moving, elsewhere().string(), "download is already being moved"},
      {&finalizing, elsewhere().string(),
       "download is finalizing its completed segments; wait for it to finish, then move it"},
      {&committing, elsewhere().string(),
       "download is finalizing its completed segments; wait for it to finish, then move it"},
  };
  const auto before = names_in(downloads());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto moved = move(c.download->id, c.to);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().outer(), c.message);
    auto now = row(c.download->id);
    // updated_at is copied from the old record before the whole record is compared, so only that
    // field may differ.
    now.updated_at = c.download->updated_at;
    EXPECT_EQ(now, *c.download);
    EXPECT_FALSE(state.moving_ids->contains(c.download->id));
  }
  // The control added by hand is taken out of the shared active set before any later move runs.
  state.active->remove(committing.id);
  EXPECT_EQ(names_in(downloads()), before);
  EXPECT_EQ(read_text(elsewhere() / "clash.bin"), "someone else's");
  EXPECT_EQ(read_text(elsewhere() / "copy.bin.tvl-move"), "the user's own");

  // A refusal leaves nothing behind that would stop a later move.
  const auto later = move(taken_by_file.id, (dir / "third").string());
  ASSERT_TRUE(later) << later.error().full();
  EXPECT_EQ(read_text(dir / "third" / "clash.bin.tvl.part.000"), "0123456789");
}

TEST_F(MoveDownload, UnknownDownloadIsNotFoundAfterTheFolderWasMade) {
  const auto moved = move("6b0f8c1e-0000-4000-8000-000000000000", (dir / "made").string());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().outer(), "download not found");
  EXPECT_TRUE(fs::is_directory(dir / "made"));
}

TEST_F(MoveDownload, OneMoveAtATimePerDownload) {
  auto r = stored("once.bin", "paused", 100);
  write_text(r.save_path + ".tvl.part.000", "0123456789");

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  engine::MoveOptions held;
  // The custom mover blocks inside its first file move until it is released. That keeps the first
  // move in progress while the second is tried.
  held.move_file = [&](const fs::path& from, const fs::path& to, const engine::OnCopyPlaced& placed) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return engine::move_one_file(from, to, {}, placed);
  };
  // The first move runs on another thread, because the main thread must try the second move while
  // the first is held.
  auto first = engine::Runtime::spawn([&] { return move(r.id, elsewhere().string(), held); });
  {
    std::unique_lock lock(mu);
    // Waits up to 20 s for the first move to reach its file step; this fails the test rather than
    // hanging it.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }

  const auto second = move(r.id, (dir / "other").string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().outer(), "download is already being moved");
  // The refused second move must not take the id out of the set that the first move still holds.
  EXPECT_TRUE(state.moving_ids->contains(r.id));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();

  auto outcome = first.join();
  // join returns a result wrapping the move's own result, so both layers must hold a value.
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().full() : outcome.error().full());
  EXPECT_EQ((*outcome)->save_path, (elsewhere() / "once.bin").string());
  EXPECT_FALSE(state.moving_ids->contains(r.id));
  EXPECT_EQ(read_text(elsewhere() / "once.bin.tvl.part.000"), "0123456789");
}

TEST_F(MoveDownload, FailedFileMovePutsTheMovedOnesBack) {
  auto r = stored("five.bin", "paused", 300);
  const std::vector<std::string> suffixes = {".tvl.part.000", ".tvl.part.001", ".tvl.part.002",
                                             ".tvl.part.003", ".tvl.tmp"};
  for (const auto& s : suffixes) write_text(r.save_path + s, s);

  std::vector<std::string> attempted;
  engine::MoveOptions third_fails;
  third_fails.move_file = [&](const fs::path& from, const fs::path& to,
                              const engine::OnCopyPlaced& placed) -> Status {
    attempted.push_back(from.filename().string());
    // The third call fails as a full disk would, after parts 000 and 001 have already moved and
    // must be put back.
    if (attempted.size() == 3) return fail("No space left on device");
    return engine::move_one_file(from, to, {}, placed);
  };
  const auto moved = move(r.id, elsewhere().string(), third_fails);
  ASSERT_FALSE(moved);
  // The chain gives the step that failed and then its cause.
  EXPECT_EQ(moved.error().chain(),
            (std::vector<std::string>{"move download files", "No space left on device"}));
  // The part files in segment order, then the temporary file.
  EXPECT_EQ(attempted, (std::vector<std::string>{"five.bin.tvl.part.000", "five.bin.tvl.part.001",
                                                 "five.bin.tvl.part.002"}));

  // All five files are back at their old names with their own content.
  for (const auto& s : suffixes) EXPECT_EQ(read_text(r.save_path + s), s);
  EXPECT_TRUE(names_in(elsewhere()).empty());
  const auto now = row(r.id);
  EXPECT_EQ(now.save_path, r.save_path);
  EXPECT_EQ(now.status, "paused");
  EXPECT_EQ(updated_statuses(r.id), (std::vector<std::string>{"moving", "paused"}));
  EXPECT_FALSE(state.moving_ids->contains(r.id));
}

// A file that cannot go back (another took its old place meanwhile) keeps the download `moving`
// with the move's note, says where it is, and the next start that can put it back does.
TEST_F(MoveDownload, FailedPutBackKeepsTheNoteUntilAStartHasPutTheFilesBack) {
  auto r = stored("stuck.bin", "paused", 300);
  const std::vector<std::string> suffixes = {".tvl.part.000", ".tvl.part.001", ".tvl.part.002",
                                             ".tvl.part.003"};
  for (const auto& s : suffixes) write_text(r.save_path + s, s);
  const fs::path home = r.save_path + ".tvl.part.000";
  const fs::path away = elsewhere() / "stuck.bin.tvl.part.000";

  int calls = 0;
  engine::MoveOptions third_fails;
  third_fails.move_file = [&](const fs::path& from, const fs::path& to,
                              const engine::OnCopyPlaced& placed) -> Status {
    if (++calls == 3) {
      // Before failing, the third call puts a new file at part 000's old place, so part 000 cannot
      // go back. Part 001 goes back without trouble.
      write_text(home, "someone else's");
      return fail("No space left on device");
    }
    return engine::move_one_file(from, to, {}, placed);
  };
  const auto moved = move(r.id, elsewhere().string(), third_fails);
  ASSERT_FALSE(moved);
  const std::string said = moved.error().outer();
  EXPECT_TRUE(said.starts_with(engine::STRANDED_FILES_PREFIX)) << said;
  // The message names where the stranded file now sits and the place that is blocked, and leaves
  // out files that went back.
  EXPECT_NE(said.find(away.string() + " (its place is " + home.string() + ": could not move"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find(".tvl.part.001"), std::string::npos) << said;
  EXPECT_EQ(moved.error().chain().at(1), "move download files");
  EXPECT_EQ(read_text(away), ".tvl.part.000");
  EXPECT_EQ(read_text(home), "someone else's");
  EXPECT_EQ(read_text(r.save_path + ".tvl.part.001"), ".tvl.part.001");
  const auto now = row(r.id);
  EXPECT_EQ(now.status, "moving");
  EXPECT_EQ(now.save_path, r.save_path);
  // The row stays moving at its old save path and stores the same message as its error.
  EXPECT_EQ(now.error, said);
  // Nothing may start or change it until the files are whole in one place.
  EXPECT_TRUE(state.moving_ids->contains(r.id));
  // Resuming is refused while the id is still in the set of moving ids.
  EXPECT_FALSE(engine::resume_download(state, r.id));
  const fs::path note = dir / "moves" / note_path(r.id);
  ASSERT_TRUE(fs::exists(note));

  // A start while the other file is still there: the note stays, and the reset pauses the row.
  const auto first = engine::recover_interrupted_moves(db_path);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].outer().find(away.string()), std::string::npos) << first[0].outer();
  EXPECT_TRUE(fs::exists(note));
  EXPECT_EQ(read_text(away), ".tvl.part.000");
  EXPECT_EQ(read_text(home), "someone else's");
  // Run after recovery, the reset pauses the row that recovery left moving, as the next start
  // would.
  ASSERT_TRUE(db::reset_interrupted_downloads(db_path));

  // The next start, once the way is free, puts it back and lets the note go.
  fs::remove(home);
  const auto second = engine::recover_interrupted_moves(db_path);
  // second[0] is read only when the list is not empty, because the streamed message is evaluated
  // only when the expectation fails.
  EXPECT_TRUE(second.empty()) << second[0].full();
  for (const auto& s : suffixes) EXPECT_EQ(read_text(r.save_path + s), s);
  EXPECT_TRUE(names_in(elsewhere()).empty());
  EXPECT_FALSE(fs::exists(note));
  EXPECT_EQ(row(r.id).status, "paused");
  EXPECT_EQ(row(r.id).save_path, r.save_path);
}

TEST_F(MoveDownload, WorkersThatDoNotStopLeaveTheFilesAndQueueTheDownloadAgain) {
  auto r = stored("stuck.bin", "downloading", 10);
  write_text(r.save_path + ".tvl.part.000", "0123456789");
  // A run task that never ends.
  auto control = std::make_shared<engine::DownloadControl>();
  ASSERT_TRUE(state.active->insert(r.id, control));

  engine::MoveOptions short_wait;
  // 200 ms keeps the wait for the stop short.
  short_wait.stop_timeout = 200ms;
  const auto moved = move(r.id, elsewhere().string(), short_wait);
  state.active->remove(r.id);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().outer(),
            "download workers did not stop in time; the original files were left untouched");
  EXPECT_TRUE(control->paused);
  // No moving status appears: the move gives up before marking it, and the row goes paused and
  // then queued again.
  EXPECT_EQ(row(r.id).status, "queued");
  EXPECT_EQ(row(r.id).save_path, r.save_path);
  EXPECT_EQ(read_text(r.save_path + ".tvl.part.000"), "0123456789");
  EXPECT_EQ(updated_statuses(r.id), (std::vector<std::string>{"paused", "queued"}));
  EXPECT_FALSE(state.moving_ids->contains(r.id));
}

TEST_F(MoveDownload, AlreadyMovingIdIsRefusedAndKeptInTheSet) {
  auto r = stored("guarded.bin", "paused");
  // The id is put in the set by hand, as a running move would do.
  state.moving_ids->insert(r.id);
  const auto moved = move(r.id, elsewhere().string());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().outer(), "download is already being moved");
  EXPECT_TRUE(state.moving_ids->contains(r.id));
  // The refusal comes before any folder is created, unlike an unknown id, whose folder is made
  // first.
  EXPECT_FALSE(fs::exists(elsewhere()));
}

// Returns a cross-device error for every rename, which makes move_one_file copy instead. It is
// defined after the MoveOneFile fixture.
std::error_code cross_device(const fs::path&, const fs::path&);

// A finished file as a run leaves it: at the row's save path, recorded as the download's own.
void place_finished_file(const fs::path& db_path, const db::DownloadRecord& r, std::string_view bytes) {
  write_text(r.save_path, bytes);
  const auto identity = file_identity(r.save_path);
  ASSERT_TRUE(identity);
  // Records the file's identity with the row, tying the file at this path to the download.
  ASSERT_TRUE(db::record_placed_file(db_path, r.id, {.path = r.save_path, .identity = identity->text()}));
}

// How a move crosses to its destination: a rename, a copy where the rename is refused, or a copy
// to another file system.
enum class Crossing { rename, refused_rename, other_file_system };

class MovedFinishedFile : public MoveDownload, public ::testing::WithParamInterface<Crossing> {
 protected:
  void SetUp() override {
    MoveDownload::SetUp();
    // A refused rename routes every file through the copy path on the same file system.
    if (GetParam() == Crossing::refused_rename)
      options.move_file = [](const fs::path& from, const fs::path& to, const engine::OnCopyPlaced& placed) {
        return engine::move_one_file(from, to, cross_device, placed);
      };
    if (GetParam() != Crossing::other_file_system) {
      destination = elsewhere();
      return;
    }
    foreign = test::temp_dir_on_other_file_system(dir.path());
    // With no second file system the test is skipped from SetUp, and the body does not run.
    if (!foreign) GTEST_SKIP() << "no second file system at hand";
    destination = foreign->path();
  }

  fs::path destination;
  std::unique_ptr<test::TempDir> foreign;
  engine::MoveOptions options;
};

// The move carries the record of the finished file along: fetched again, the download replaces
// its own file at its name; a file the user put in its place, before the move or after it, is not
// the download's to delete.
TEST_P(MovedFinishedFile, StaysTheDownloadsOwnFile) {
  server.serve("/own.bin", MiB + 3);
  const auto fetched = [&](const std::string& name) {
    auto r = add_queued(server.url("/own.bin"), MiB + 3, 3, true, name);
    EXPECT_EQ(run_to_end(r.id).status, "completed");
    return r;
  };
  // The same resource is fetched three times: one copy is fetched again after the move, one the
  // user replaces after the move, and one the user replaces before it.
  const auto again = fetched("again.bin");
  const auto replaced_after = fetched("after.bin");
  const auto replaced_before = fetched("before.bin");
  // Overwriting before the move replaces the file the run recorded, so the moved record no longer
  // knows it as the download's own.
  write_text(replaced_before.save_path, "the user's own file, before");
  for (const auto* r : {&again, &replaced_after, &replaced_before}) {
    const auto moved = move(r->id, destination.string(), options);
    ASSERT_TRUE(moved) << moved.error().full();
    EXPECT_EQ(moved->save_path, (destination / r->filename).string());
  }
  EXPECT_TRUE(names_in(downloads()).empty());
  EXPECT_TRUE(engine::is_own_finished_file(db_path, again.id, destination / "again.bin"));
  EXPECT_FALSE(engine::is_own_finished_file(db_path, replaced_before.id, destination / "before.bin"));

  // Pausing and then resuming the completed download fetches it again into its moved place.
  ASSERT_TRUE(engine::pause_one_download(state, again.id));
  ASSERT_TRUE(engine::resume_download(state, again.id));
  ASSERT_TRUE(wait_idle(60s));
  const auto refetched = row(again.id);
  EXPECT_EQ(refetched.status, "completed") << refetched.error.value_or("");
  EXPECT_EQ(refetched.save_path, (destination / "again.bin").string());
  EXPECT_EQ(file_sha256((destination / "again.bin").string()), server.expected_sha256("/own.bin"));

  fs::remove(destination / "after.bin");
  // Removing and rewriting gives a new file under the same name, unlike the one recorded for the
  // download.
  write_text(destination / "after.bin", "the user's own file, after");
  // Even with the second argument true, removal must leave both user files, since neither is the
  // download's own.
  ASSERT_TRUE(engine::remove_download(state, replaced_after.id, true));
  ASSERT_TRUE(engine::remove_download(state, replaced_before.id, true));
  EXPECT_EQ(read_text(destination / "after.bin"), "the user's own file, after");
  EXPECT_EQ(read_text(destination / "before.bin"), "the user's own file, before");
  EXPECT_EQ(names_in(destination), (std::set<std::string>{"after.bin", "again.bin", "before.bin"}));
}

INSTANTIATE_TEST_SUITE_P(Crossings, MovedFinishedFile,
                         ::testing::Values(Crossing::rename, Crossing::refused_rename,
                                           Crossing::other_file_system),
                         [](const auto& info) {
                           switch (info.param) {
                             case Crossing::rename:
                               return std::string("Rename");
                             case Crossing::refused_rename:
                               return std::string("RefusedRename");
                             case Crossing::other_file_system:
                               break;
                           }
                           return std::string("OtherFileSystem");
                         });

// A move that fails after its copy of the finished file, or with one: the file is back at its place
// (copied back where it had been copied), still the download's own, and nothing is left there.
TEST_F(MoveDownload, FailedMoveOfAFinishedFileLeavesItTheDownloadsOwn) {
  // 2 MiB + 1 = 2097153 bytes, so a kernel copy of one MiB is short.
  const std::string bytes(2 * MiB + 1, 'f');
  engine::MoveOptions copying;
  copying.move_file = [](const fs::path& from, const fs::path& to, const engine::OnCopyPlaced& placed) {
    return engine::move_one_file(from, to, cross_device, placed);
  };
  const auto store = [&](const char* sql) {
    auto conn = db::sqlite::Connection::open(db_path, 5000);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(sql));
  };
  struct Case {
    std::string name;
    std::string outer;
    std::string cause;
  };
  // In the short case the copy stops at 1048576 of 2097153 bytes. In the refused case a trigger
  // makes the update of save_path fail after the file has moved.
  const std::vector<Case> cases = {
      {"short", "move download files", "copy fallback: copied 1048576 of 2097153 bytes"},
      {"refused", "update download destination", "the store refuses the new place"},
  };
  for (const auto& c : cases) {
    auto r = stored(c.name + ".bin", "completed", bytes.size());
    place_finished_file(db_path, r, bytes);
    std::optional<files::ScopedKernelCopy> short_copy;
    if (c.name == "short")
      short_copy.emplace([calls = 0](int in, int out, std::size_t) mutable -> ssize_t {
        return calls++ == 0 ? ::copy_file_range(in, nullptr, out, nullptr, MiB, 0) : 0;
      });
    else
      store(
          "CREATE TRIGGER keep_place BEFORE UPDATE OF save_path ON downloads "
          "BEGIN SELECT RAISE(FAIL, 'the store refuses the new place'); END;");
    const auto moved = move(r.id, elsewhere().string(), copying);
    // The default kernel copy is restored before the checks, which read and hash the files.
    short_copy.reset();
    // The trigger is dropped so that later cases and row reads can update save_path again.
    if (c.name == "refused") store("DROP TRIGGER keep_place;");

    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().outer(), c.outer) << c.name;
    EXPECT_NE(moved.error().full().find(c.cause), std::string::npos) << moved.error().full();
    const auto now = row(r.id);
    EXPECT_EQ(now.save_path, r.save_path) << c.name;
    EXPECT_EQ(now.status, "completed") << c.name;
    EXPECT_TRUE(read_text(r.save_path) == bytes) << c.name;
    EXPECT_TRUE(engine::is_own_finished_file(db_path, r.id, r.save_path)) << c.name;
    EXPECT_TRUE(names_in(elsewhere()).empty()) << c.name;
    // No note is left in the moves folder after either failure.
    EXPECT_TRUE(names_in(dir / "moves").empty()) << c.name;
  }
}

// Where a move of a finished file by copy can be cut short, as the next start finds it: the
// download ends with one whole file at one place, its row there and its record knowing the file as
// the program's own. "copy" is the move's copy at the new place, "back" a copy on its way back
// after a failure; the note names the identity it last handed on.
TEST_F(MoveDownload, StartAfterAMoveOfAFinishedFileCutShortKeepsItTheDownloadsOwn) {
  struct Case {
    std::string name;
    std::string at_old, at_new;  // "", "original", "copy" or "back"
    bool partial_old, partial_new;
    std::string noted;
    bool row_follows;
  };
  // at_old and at_new name what stands at the old and new place, and partial_old and partial_new
  // add a cut-short copy under the temporary name. noted is the identity the note hands on, and
  // row_follows says whether the row should end at the new place.
  const std::vector<Case> cases = {
      {"copy-cut-short", "original", "", false, true, "original", false},
      {"copy-whole", "original", "copy", false, false, "original", false},
      {"copy-whole-noted", "original", "copy", false, false, "copy", false},
      {"moved-row-behind", "", "copy", false, false, "copy", true},
      // All the files stand at the new place: the row follows them there.
      {"back-cut-short", "", "copy", true, false, "copy", true},
      {"back-whole", "back", "copy", false, false, "copy", false},
      {"back-whole-noted", "back", "copy", false, false, "back", false},
      {"back-source-gone", "back", "", false, false, "back", false},
  };
  const std::string bytes(5000, 'w');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = stored(c.name + ".bin", "completed", bytes.size());
    const fs::path old_file = r.save_path, new_file = elsewhere() / r.filename;
    place_finished_file(db_path, r, bytes);
    std::map<std::string, std::string> identity{{"original", file_identity(old_file)->text()}};
    // Each copy is a file of its own; the original goes only once they are made.
    for (const auto& [which, at] :
         {std::pair{c.at_new, new_file}, std::pair{c.at_old, fs::path(old_file.string() + ".back")}})
      if (which == "copy" || which == "back") {
        write_text(at, bytes);
        identity[which] = file_identity(at)->text();
      }
    if (c.at_old != "original") fs::remove(old_file);
    if (c.at_old == "back") fs::rename(old_file.string() + ".back", old_file);
    if (c.partial_old) write_text(engine::move_copy_path(old_file), bytes.substr(0, 1000));
    if (c.partial_new) write_text(engine::move_copy_path(new_file), bytes.substr(0, 1000));
    // The row is left moving, as an interrupted move leaves it.
    ASSERT_TRUE(db::set_download_status(db_path, r.id, "moving", std::nullopt));
    const json::Json note = {
        {"id", r.id},
        {"status", "completed"},
        {"error", nullptr},
        {"new_path", new_file.string()},
        {"files", json::Json::array({json::Json::array({old_file.string(), new_file.string()})})},
        {"final_identity", identity.at(c.noted)}};
    write_text(dir / "moves" / note_path(r.id), json::dump_compact(note));

    const auto problems = engine::recover_interrupted_moves(db_path);
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems[0].full());
    const fs::path home = c.row_follows ? new_file : old_file;
    const auto after = row(r.id);
    EXPECT_EQ(after.status, "completed");
    EXPECT_EQ(after.save_path, home.string());
    EXPECT_TRUE(read_text(home) == bytes);
    EXPECT_TRUE(engine::is_own_finished_file(db_path, r.id, home));
    // No temporary copy name may be left in the folder where the download ends.
    EXPECT_EQ(names_in(home.parent_path()).count(r.filename + ".tvl-move"), 0u);
    EXPECT_FALSE(fs::exists(c.row_follows ? old_file : new_file));
    EXPECT_FALSE(fs::exists(engine::move_copy_path(c.row_follows ? old_file : new_file)));
    EXPECT_TRUE(names_in(dir / "moves").empty());
  }
}

class MoveOneFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path source = dir / "from" / "a.bin";
  // The target is two folders deep, so moving there must create both.
  fs::path target = dir / "to" / "deeper" / "a.bin";
};

std::error_code cross_device(const fs::path&, const fs::path&) {
  return std::make_error_code(std::errc::cross_device_link);
}

TEST_F(MoveOneFile, CopiesWhenRenamingFails) {
  write_text(source, std::string(3 * MiB + 7, 'z'));
  // A mode of owner read and write plus group read shows that the copy keeps the source's
  // permissions.
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(engine::move_one_file(source, target, cross_device));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(read_text(target), std::string(3 * MiB + 7, 'z'));
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(MoveOneFile, NeverOverwritesAnExistingTarget) {
  write_text(source, "ours");
  write_text(target, "theirs");
  const auto s = engine::move_one_file(source, target);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outer(), "could not move " + source.string() + " to " + target.string() +
                                   " (rename: File exists; copy fallback: File exists)");
  EXPECT_EQ(read_text(target), "theirs");
  EXPECT_EQ(read_text(source), "ours");
}

TEST_F(MoveOneFile, FileUnderTheCopysNameIsLeftAlone) {
  write_text(source, "ours");
  write_text(engine::move_copy_path(target), "theirs");
  const auto s = engine::move_one_file(source, target, cross_device);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outer(), "could not move " + source.string() + " to " + target.string() +
                                   " (rename: Invalid cross-device link; copy fallback: File exists)");
  EXPECT_EQ(read_text(engine::move_copy_path(target)), "theirs");
  EXPECT_EQ(read_text(source), "ours");
  // With the copy's temporary name taken, the target itself is never created.
  EXPECT_FALSE(fs::exists(target));
}

// What is not a regular file under a download file's name is not copied: a folder, a link (not
// followed) and a FIFO without a writer (not waited for) each fail the copy, and stay as they were.
TEST_F(MoveOneFile, FailedCopyRemovesOnlyWhatItCreated) {
  const fs::path linked = source.parent_path() / "linked-to";
  write_text(linked, "someone else's");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string copy_error;
  };
  const std::vector<Case> cases = {
      {"folder", [&] { fs::create_directories(source); }, "not a regular file"},
      {"link", [&] { fs::create_symlink(linked, source); }, "Too many levels of symbolic links"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    c.make();
    const auto s = engine::move_one_file(source, target, cross_device);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().outer(), "could not move " + source.string() + " to " + target.string() +
                                     " (rename: Invalid cross-device link; copy fallback: " + c.copy_error +
                                     ")")
        << c.name;
    // symlink_status makes a link count as present without following it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(source))) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << c.name;
    // The target folder is empty afterwards: no temporary copy is left behind.
    EXPECT_TRUE(folder_names(target.parent_path()).empty()) << c.name;
    // The source is removed so the next case can create its own kind of entry at the same name.
    fs::remove(source);
  }
  EXPECT_EQ(read_text(linked), "someone else's");
}

// Where the file system refuses RENAME_NOREPLACE and links, a rename and a copy still take the
// name, and a file under it still stays.
TEST_F(MoveOneFile, WorksWhereNoReplaceRenamesAndLinksAreRefused) {
  const ScopedRenameCalls refused(plain_file_system());
  for (const bool copy : {false, true}) {
    // A default Renamer tries a real rename first; cross_device forces the copy path.
    const engine::Renamer rename = copy ? engine::Renamer(cross_device) : engine::Renamer();
    write_text(source, "travels");
    ASSERT_TRUE(engine::move_one_file(source, target, rename)) << copy;
    EXPECT_EQ(read_text(target), "travels") << copy;
    EXPECT_FALSE(fs::exists(source)) << copy;
    // Only a.bin is there: no temporary copy or link is left behind.
    EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"a.bin"}) << copy;

    write_text(source, "ours");
    write_text(target, "theirs");
    EXPECT_FALSE(engine::move_one_file(source, target, rename)) << copy;
    EXPECT_EQ(read_text(target), "theirs") << copy;
    EXPECT_EQ(read_text(source), "ours") << copy;
    EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"a.bin"}) << copy;
    // The target is removed so the next pass starts with an empty destination.
    fs::remove(target);
  }
}

TEST_F(MoveOneFile, MovesAcrossFileSystems) {
  const auto shm = test::temp_dir_on_other_file_system(dir.path());
  if (!shm) GTEST_SKIP() << "no second file system at hand";
  const fs::path other = *shm / "other";
  write_text(source, "travels");
  // The destination's parent folder does not exist yet on the other file system, so the move must
  // create it there.
  const auto s = engine::move_one_file(source, other / "a.bin");
  const std::string moved = read_text(other / "a.bin");
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(moved, "travels");
  EXPECT_FALSE(fs::exists(source));
}

// A copy counts only when it is as long as its source, both measured through the open files when
// the copy has ended: a source another writer cut short or extended meanwhile fails the move, the
// copy goes and the source stays. A kernel that copies nothing at the start is read through.
TEST_F(MoveOneFile, ACopyIsComparedWithItsSourceBeforeTheSourceGoes) {
  // 2 MiB + 5 = 2097157 bytes. Appending 10 bytes gives 2097167, and appending 3 gives 2097160,
  // which is 2 MiB + 8.
  const std::string bytes(2 * MiB + 5, 'q');
  const auto kernel = [](int in, int out, std::size_t length) {
    return ::copy_file_range(in, nullptr, out, nullptr, length, 0);
  };
  struct Case {
    std::string name;
    files::KernelCopyCall call;
    std::string copy_error;  // empty: the move succeeds
    std::uint64_t source_left;
  };
  const std::vector<Case> cases = {
      {"nothing at the start", [](int, int, std::size_t) -> ssize_t { return 0; }, "", 0},
      {"cut short",
       [&](int in, int out, std::size_t length) {
         fs::resize_file(source, MiB);
         return kernel(in, out, length);
       },
       "copied 1048576 of 2097157 bytes", MiB},
      {"extended",
       [&](int in, int out, std::size_t length) {
         // Appends only on the first call, while the input offset is still 0.
         if (::lseek(in, 0, SEEK_CUR) == 0) std::ofstream(source, std::ios::app) << "0123456789";
         return kernel(in, out, length);
       },
       "copied 2097167 of 2097157 bytes", 2 * MiB + 15},
      {"extended after the copy",
       [&](int in, int out, std::size_t length) {
         const ssize_t n = kernel(in, out, length);
         // Appends once the kernel reports the end, so the source grows after the copy has
         // finished.
         if (n == 0) std::ofstream(source, std::ios::app) << "xyz";
         return n;
       },
       "copied 2097157 of 2097160 bytes", 2 * MiB + 8},
  };
  for (const auto& c : cases) {
    // The target folders are cleared so each case starts without leftovers.
    fs::remove_all(dir.path() / "to");
    write_text(source, bytes);
    Status moved;
    {
      // The kernel copy override is scoped, and it ends before the checks read the files.
      const files::ScopedKernelCopy answers(c.call);
      moved = engine::move_one_file(source, target, cross_device);
    }
    if (c.copy_error.empty()) {
      ASSERT_TRUE(moved) << c.name << ": " << moved.error().full();
      EXPECT_TRUE(read_text(target) == bytes) << c.name;
      EXPECT_FALSE(fs::exists(source)) << c.name;
      continue;
    }
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().outer(),
              "could not move " + source.string() + " to " + target.string() +
                  " (rename: Invalid cross-device link; copy fallback: " + c.copy_error + ")")
        << c.name;
    EXPECT_EQ(fs::file_size(source), c.source_left) << c.name;
    EXPECT_TRUE(folder_names(target.parent_path()).empty()) << c.name;
  }
}

// Notes that a move cut short by the end of the program leaves behind, as the next start finds
// them: the download gets its status back at the place that holds its files whole.
TEST_F(MoveDownload, StartAfterAnInterruptedMoveRestoresStatusAndPlace) {
  struct Case {
    std::string name;
    bool part0_moved, part1_moved;
    bool part1_copied_whole;  // also at the target, its original not yet deleted
    bool part1_copy_cut_short;
    bool row_follows;
  };
  const std::vector<Case> cases = {
      {"all-moved", true, true, false, false, true},
      {"first-moved-second-cut-short", true, false, false, true, false},
      {"second-copied-not-yet-deleted", true, false, true, false, false},
      {"nothing-moved-yet", false, false, false, true, false},
  };
  for (const auto& c : cases) {
    auto r = stored(c.name + ".bin", "paused", 200);
    const fs::path from = downloads(), to = elsewhere() / c.name;
    const std::string p0 = c.name + ".bin.tvl.part.000", p1 = c.name + ".bin.tvl.part.001";
    write_text((c.part0_moved ? to : from) / p0, std::string(100, 'a'));
    write_text((c.part1_moved ? to : from) / p1, std::string(100, 'b'));
    // The second part also stands whole at the target while its original is still in place.
    if (c.part1_copied_whole) write_text(to / p1, std::string(100, 'b'));
    // A cut-short copy under the temporary name holds 30 of the 100 bytes.
    if (c.part1_copy_cut_short) write_text(to / (p1 + ".tvl-move"), std::string(30, 'b'));
    ASSERT_TRUE(db::set_download_status(db_path, r.id, "moving", std::nullopt));
    json::Json note = {
        {"id", r.id},
        {"status", "paused"},
        {"error", nullptr},
        {"new_path", (to / (c.name + ".bin")).string()},
        {"files", json::Json::array({json::Json::array({(from / p0).string(), (to / p0).string()}),
                                     json::Json::array({(from / p1).string(), (to / p1).string()})})}};
    write_text(dir / "moves" / note_path(r.id), json::dump_compact(note));

    const auto problems = engine::recover_interrupted_moves(db_path);
    EXPECT_TRUE(problems.empty()) << c.name << ": " << (problems.empty() ? "" : problems[0].full());
    const auto after = row(r.id);
    EXPECT_EQ(after.status, "paused") << c.name;
    // The row follows to the new place only when every part has moved there.
    const fs::path home = c.row_follows ? to : from;
    EXPECT_EQ(after.save_path, (home / (c.name + ".bin")).string()) << c.name;
    EXPECT_EQ(read_text(home / p0), std::string(100, 'a')) << c.name;
    EXPECT_EQ(read_text(home / p1), std::string(100, 'b')) << c.name;
    EXPECT_EQ(names_in(c.row_follows ? from : to).size(), 0u) << c.name;
    EXPECT_EQ(names_in(dir / "moves").size(), 0u) << c.name;
    std::error_code ec;
    // The error_code overload ignores a target folder that was never made.
    fs::remove_all(to, ec);
  }
}

}  // namespace
}  // namespace tvl::test

namespace tvl::test {
namespace {

// A note that is not one the move could have written for its row is not acted on: no file is
// moved or deleted, the row is not changed, and the note stays for someone to look at.
TEST_F(MoveDownload, NotesThatDoNotFitTheirDownloadAreLeftAlone) {
  auto r = stored("fit.bin", "paused", 100);
  ASSERT_TRUE(db::set_download_status(db_path, r.id, "moving", std::nullopt));
  const fs::path from = downloads(), to = elsewhere();
  const std::string part = "fit.bin.tvl.part.000";
  // The part already sits at the target, so each note is plausible apart from the one field its
  // case spoils.
  write_text(to / part, std::string(100, 'a'));
  write_text(from / "user.txt", "the user's");
  write_text(to / "user.txt.tvl-move", "the user's too");
  const auto pair = [](const fs::path& a, const fs::path& b) {
    return json::Json::array({a.string(), b.string()});
  };
  struct Case {
    std::string name;
    std::string status;
    json::Json files;
    bool named_after_id = true;
  };
  const std::vector<Case> cases = {
      {"other-name", "paused", json::Json::array({pair(from / part, to / part)}), false},
      {"status-moving", "moving", json::Json::array({pair(from / part, to / part)})},
      {"foreign-source", "paused", json::Json::array({pair(from / "user.txt", to / part)})},
      {"foreign-target", "paused", json::Json::array({pair(from / part, to / "user.txt")})},
      {"renamed", "paused", json::Json::array({pair(from / part, to / "fit.bin.tvl.part.001")})},
  };
  for (const auto& c : cases) {
    const json::Json note = {{"id", r.id},
                             {"status", c.status},
                             {"error", nullptr},
                             {"new_path", (to / "fit.bin").string()},
                             {"files", c.files}};
    const fs::path written = c.named_after_id ? note_path(r.id) : fs::path("other.json");
    write_text(dir / "moves" / written, json::dump_compact(note));

    const auto problems = engine::recover_interrupted_moves(db_path);
    EXPECT_EQ(problems.size(), 1u) << c.name;
    EXPECT_EQ(row(r.id).status, "moving") << c.name;
    EXPECT_EQ(row(r.id).save_path, r.save_path) << c.name;
    EXPECT_EQ(read_text(to / part), std::string(100, 'a')) << c.name;
    // The part stays at the target, and nothing is moved back to the old place.
    EXPECT_FALSE(fs::exists(from / part)) << c.name;
    EXPECT_EQ(read_text(from / "user.txt"), "the user's") << c.name;
    EXPECT_EQ(read_text(to / "user.txt.tvl-move"), "the user's too") << c.name;
    EXPECT_TRUE(fs::exists(dir / "moves" / written)) << c.name;
    // The note is removed so the next case's note is the only one found.
    fs::remove(dir / "moves" / written);
  }
}

}  // namespace
}  // namespace tvl::test
