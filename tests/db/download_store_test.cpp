/*
 * Tests the SQLite download store through its free functions, each of which takes the database
 * path. The fixture gives each test an empty temporary folder whose "data" subfolder the store
 * must create itself. It also reads and writes the file through plain sqlite3 connections of its
 * own, standing in for other programs, to set up odd tables and check the raw state. The cases
 * cover creation and migration, file permissions, refusal of non-regular files, shared locking
 * between connections, the version validators, placement records, status resets, clamping and type
 * checks on read, list order, the JSON text, filtered reads, bulk status changes under one lock,
 * size limits and busy waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "common/uuid.hpp"
#include "db/download_store.hpp"
#include "db/sqlite.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tvl::db {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class StoreTest : public ::testing::Test {
 protected:
  // Runs SQL on a connection of its own, as another tool writing the file would.
  void raw(const std::string& sql) {
    // Opens and closes a connection on every call, so no handle of the fixture stays open between
    // steps.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before sqlite3_free releases the buffer it points into.
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // Returns the chosen column of the first result row only, or an empty string when the statement
  // yields no row.
  std::string raw_text(const std::string& sql, int column = 0) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // ASSERT inside a helper returns only from the helper, so a failed init leaves the test running
  // with a recorded failure.
  void init() { ASSERT_TRUE(init_download_store(db_)); }

  // Every field gets a value that differs from the default, so a column the store drops or mixes
  // up shows in a whole-record comparison.
  static DownloadRecord record(const std::string& id, const std::string& status = "queued") {
    DownloadRecord r;
    r.id = id;
    r.url = "https://example.test/" + id + ".zip";
    r.filename = id + ".zip";
    r.save_path = "/downloads/Compressed/" + id + ".zip";
    r.category = "Compressed";
    r.status = status;
    r.total_size = 1000;
    r.downloaded = 250;
    r.speed_bps = 4096;
    r.connections = 8;
    r.accept_ranges = true;
    r.error = "boom";
    r.created_at = "2026-03-01T08:05:09.250+00:00";
    r.updated_at = "2026-03-01T08:05:10+00:00";
    return r;
  }

  DownloadRecord load(const std::string& id) {
    auto r = load_download(db_, id);
    EXPECT_TRUE(r) << (r ? "" : r.error().full());
    EXPECT_TRUE(r && r->has_value()) << id;
    // On failure this returns a default record, which lets the calling comparison fail visibly
    // instead of crashing.
    return r && *r ? **r : DownloadRecord{};
  }

  // Members initialize in declaration order, and dir_ and db_ are built from tmp_, so tmp_ must
  // stay declared first.
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  // The database sits in a subfolder that does not exist yet, so creating that folder is part of
  // the store's job.
  fs::path db_ = dir_ / "data" / "tvl.sqlite3";
};

// Accepts UTC stamps with no fraction or with 3, 6 or 9 fraction digits, always with the offset
// written as "+00:00".
const std::regex RFC3339(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");

TEST_F(StoreTest, NewDatabaseGetsTheTableInWalModeAndASecondStartChangesNothing) {
  init();
  EXPECT_TRUE(fs::is_regular_file(db_));
  auto all = load_all_downloads(db_);
  ASSERT_TRUE(all) << all.error().full();
  EXPECT_TRUE(all->empty());
  // journal_mode reports "wal" here only if the store switched the file to write-ahead logging.
  EXPECT_EQ(raw_text("PRAGMA journal_mode"), "wal");
  // The default is read back as its SQL literal, which is why the quotes are part of the expected
  // text.
  EXPECT_EQ(raw_text("SELECT dflt_value FROM pragma_table_info('downloads') WHERE name='category'"),
            "'Other'");

  ASSERT_TRUE(insert_download(db_, record("a")));
  // A second init on a file that already has rows must keep them unchanged.
  init();
  EXPECT_EQ(load("a"), record("a"));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // lstat reports a link's own mode, and the mask keeps the permission and special bits.
  return st.st_mode & 07777;
}

TEST_F(StoreTest, TheDatabaseAndItsJournalsAreTheUsersAlone) {
  // With umask 022, files created without explicit modes would get 0755 and 0644, so 0700 and 0600
  // show that the store sets the modes itself.
  const mode_t old_mask = ::umask(022);
  init();
  EXPECT_EQ(mode_of(db_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(db_), 0600u);
  // SQLite gives the journals the database's mode; they exist while a connection writes.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  // An open write transaction that deletes rows makes SQLite create the -wal and -shm files, so
  // their modes can be checked while they exist.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM downloads;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(mode_of(db_.string() + suffix), 0600u) << suffix;
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  // A database left open by an earlier version is narrowed when it is next opened.
  fs::permissions(db_, fs::perms(0644));
  // Any later open of the store must narrow a widened database file back to 0600.
  ASSERT_TRUE(load_all_downloads(db_));
  EXPECT_EQ(mode_of(db_), 0600u);
  ::umask(old_mask);
}

TEST_F(StoreTest, WhatIsNoRegularFileInPlaceOfTheDatabaseIsRefusedAndLeftAlone) {
  const fs::path outside = dir_ / "outside.db";
  const std::function<void()> hostile[] = {
      [&] { ASSERT_EQ(::mkfifo(db_.c_str(), 0600), 0); },
      // A link would have its target made private, a dangling one created.
      [&] {
        std::ofstream(outside) << "the user's";
        fs::permissions(outside, fs::perms(0644));
        fs::create_symlink(outside, db_);
      },
      [&] { fs::create_symlink(outside, db_); },
  };
  for (std::size_t i = 0; i < std::size(hostile); ++i) {
    // Each round starts from an empty folder, so no earlier round's file affects the next.
    fs::remove_all(dir_);
    fs::create_directories(db_.parent_path());
    hostile[i]();
    // A store stuck on the FIFO is fed a few bytes after a while, so the fault fails, not hangs.
    test::FifoRescue rescue(db_, "not a database, not at all, no");
    // The store must stop before opening the file as a database, and name the path in its error.
    auto r = init_download_store(db_);
    EXPECT_FALSE(rescue.finish()) << i;
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().outer(), db_.string() + " is not a regular file") << i;
    // The link to an existing file must not change that file: its mode and its 10 bytes of content
    // stay as they were.
    if (i == 1) {
      EXPECT_EQ(mode_of(outside), 0644u);
      EXPECT_EQ(fs::file_size(outside), 10u);
    } else {
      // For a dangling link, the link's target must not be created.
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << i;
    }
  }
}

// SQLite's locks on the database file are the process's: closing any descriptor of that file lets
// them all go. Opening the store must never do so while another connection of the program is open,
// or another program that leaves the store takes itself for the last one, checkpoints the log and
// deletes it under that connection, whose next commits are lost.
TEST_F(StoreTest, AnotherProgramLeavingTheStoreLeavesOurOpenConnectionsTheirLog) {
  init();
  ASSERT_TRUE(insert_download(db_, record("a")));
  // A run task's connection, open while others come and go.
  auto held = sqlite::Connection::open(db_, 5000);
  // This connection stays open through the steps below, as a long-running task's would.
  ASSERT_TRUE(held) << held.error().full();
  ASSERT_TRUE(held->exec("SELECT count(*) FROM downloads"));
  // Another connection of the program opens the store and closes it again.
  ASSERT_EQ(load("a"), record("a"));
  const std::string other = std::string(DB_OTHER_READER) + " '" + db_.string() + "'";
  // The other program gets the path in single quotes and must exit with status 0.
  ASSERT_EQ(std::system(other.c_str()), 0);
  // The log must still exist once the other program has left, showing that it did not take itself
  // for the last user.
  EXPECT_TRUE(fs::exists(db_.string() + "-wal")) << "the log went while a connection used it";

  // What the held connection writes now is there for the next reader.
  ASSERT_TRUE(held->exec("UPDATE downloads SET status='paused' WHERE id='a'"));
  // Assigning an error drops the held connection and closes it before the raw read, so its commit
  // must already be on disk.
  held = fail("closed");
  EXPECT_EQ(raw_text("SELECT status FROM downloads WHERE id='a'"), "paused");
}

TEST_F(StoreTest, DataFolderThatCannotBeCreated) {
  fs::create_directories(dir_);
  // A regular file named "data" blocks the folder, so creating the directory fails.
  std::ofstream(dir_ / "data") << "a file where the folder should be";
  auto r = init_download_store(db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "create TVL data directory");
  // The outer message names the step, and at least one deeper entry carries the system's reason.
  EXPECT_GT(r.error().chain().size(), 1u);  // the OS reason stays below it
}

TEST_F(StoreTest, ErrorsCarrySQLiteMessages) {
  init();
  ASSERT_TRUE(insert_download(db_, record("a")));
  auto dup = insert_download(db_, record("a"));
  ASSERT_FALSE(dup);
  // The duplicate key error from SQLite is passed up in the outer message.
  EXPECT_THAT(dup.error().outer(), HasSubstr("UNIQUE constraint failed: downloads.id"));

  // A file that init never prepared opens, but the statement fails on the missing table.
  auto no_table = load_all_downloads(dir_ / "other.sqlite3");
  ASSERT_FALSE(no_table);
  EXPECT_THAT(no_table.error().outer(), HasSubstr("no such table: downloads"));

  // Opening a folder as a database fails in some way, and only a non-empty message is required.
  auto not_a_file = load_download(dir_, "a");  // a folder, not a database
  ASSERT_FALSE(not_a_file);
  EXPECT_FALSE(not_a_file.error().outer().empty());
}

TEST_F(StoreTest, OlderTableWithoutCategoryIsMigrated) {
  fs::create_directories(db_.parent_path());
  // Builds the table without the category, validator and placement columns, with one completed
  // row.
  raw("CREATE TABLE downloads (id TEXT PRIMARY KEY, url TEXT NOT NULL, filename TEXT NOT NULL, "
      "save_path TEXT NOT NULL, status TEXT NOT NULL, total_size INTEGER, downloaded INTEGER NOT NULL "
      "DEFAULT 0, "
      "speed_bps INTEGER NOT NULL DEFAULT 0, connections INTEGER NOT NULL DEFAULT 1, "
      "accept_ranges INTEGER NOT NULL DEFAULT 0, error TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT "
      "NULL);"
      "INSERT INTO downloads (id,url,filename,save_path,status,created_at,updated_at) VALUES "
      "('old','u','f','p','completed','2025-01-01T00:00:00+00:00','2025-01-01T00:00:00+00:00');");
  init();
  auto all = load_all_downloads(db_);
  ASSERT_TRUE(all) << all.error().full();
  ASSERT_EQ(all->size(), 1u);
  // The migration adds category with its default, so existing rows read as "Other".
  EXPECT_EQ(all->front().category, "Other");
  EXPECT_EQ(all->front().status, "completed");
  // Nor the version column: its rows name no version, and a second start changes nothing.
  auto version = load_download_validator(db_, "old");
  ASSERT_TRUE(version) << version.error().full();
  EXPECT_EQ(*version, std::nullopt);
  init();
  // A count of 1 shows the validator column exists exactly once after a second init.
  EXPECT_EQ(raw_text("SELECT count(*) FROM pragma_table_info('downloads') WHERE name='validator'"), "1");
  // value_or("x") turns a failed read into a non-empty value, so this passes only when the read
  // succeeds and finds no validator.
  EXPECT_EQ(load_download_other_validator(db_, "old").value_or("x"), std::nullopt);
  // A long history is listed in an index's order rather than sorted on every read, and the
  // reads of single commands find their rows through indexes the older store takes on opening.
  EXPECT_THAT(raw_text("EXPLAIN QUERY PLAN SELECT id FROM downloads ORDER BY created_at DESC, rowid DESC", 3),
              HasSubstr("USING INDEX downloads_by_created_at"));
  constexpr std::string_view completed[] = {"completed"};
  auto by_status = load_downloads_with_status(db_, completed);
  ASSERT_TRUE(by_status) << by_status.error().full();
  EXPECT_EQ(by_status->size(), 1u);
  auto by_name = load_save_paths_by_name(db_, "p");
  ASSERT_TRUE(by_name) << by_name.error().full();
  EXPECT_EQ(by_name->size(), 1u);
  // Only success is required here; the candidate list itself is tested elsewhere.
  EXPECT_TRUE(load_reattach_candidates(db_, 1000));

  // Its rows know no placed file, and can be given one.
  auto none = load_placed_file(db_, "old");
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_FALSE(*none);
  // Placement data can be recorded on a migrated row and must survive another init without
  // changing its status.
  const PlacedFile placed{.path = "/d/f", .identity = "1:2:3:4", .parts_path = std::nullopt};
  ASSERT_TRUE(record_placed_file(db_, "old", placed));
  init();
  auto kept = load_placed_file(db_, "old");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, placed);
  EXPECT_EQ(load("old").status, "completed");
}

// The version of the file lives beside the record (which stays as the front end knows it): set
// when the row is made, replaced only by a fresh link that names one, both validators together.
TEST_F(StoreTest, FileVersionIsStoredAndReplacedOnlyByANamedOne) {
  // Row "a" is inserted with a validator and a date, and "b" with neither; a row that does not
  // exist reads as having no validator.
  const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
  init();
  ASSERT_TRUE(insert_download(db_, record("a"), std::string("\"v1\""), std::nullopt, date));
  ASSERT_TRUE(insert_download(db_, record("b")));
  EXPECT_EQ(load_download_validator(db_, "a").value_or(std::nullopt), "\"v1\"");
  EXPECT_EQ(load_download_other_validator(db_, "a").value_or(std::nullopt), date);
  EXPECT_EQ(load_download_validator(db_, "b").value_or("x"), std::nullopt);
  EXPECT_EQ(load_download_other_validator(db_, "b").value_or("x"), std::nullopt);
  EXPECT_EQ(load_download_validator(db_, "missing").value_or("x"), std::nullopt);
  // The serialized record must not change because validators are stored, so validators stay out of
  // the JSON.
  EXPECT_EQ(serialize_download_record(load("a")), serialize_download_record(record("a")));

  // A source update that names no validator keeps both stored validators as they were.
  ASSERT_TRUE(update_download_source(db_, "a", "https://x.test/a", 1000, true, std::nullopt));
  EXPECT_EQ(load_download_validator(db_, "a").value_or(std::nullopt), "\"v1\"");
  EXPECT_EQ(load_download_other_validator(db_, "a").value_or(std::nullopt), date);
  // A named validator replaces the first validator and clears the other one, so the two are always
  // replaced together.
  ASSERT_TRUE(update_download_source(db_, "a", "https://x.test/a", 1000, true, std::string("\"v3\"")));
  EXPECT_EQ(load_download_validator(db_, "a").value_or(std::nullopt), "\"v3\"");
  EXPECT_EQ(load_download_other_validator(db_, "a").value_or("x"), std::nullopt);
  ASSERT_TRUE(update_download_source(db_, "b", "https://x.test/b", 1000, true, std::string("\"v2\"")));
  EXPECT_EQ(load_download_validator(db_, "b").value_or(std::nullopt), "\"v2\"");

  // A blob in the validator column makes the read fail with a type error instead of returning the
  // bytes.
  raw("UPDATE downloads SET validator=X'41' WHERE id='a'");
  auto wrong = load_download_validator(db_, "a");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().outer(), HasSubstr("Invalid column type Blob"));
}

// Finalizing rows with a placed file are listed, with the parts' place while their placement is
// under way and without one when it ended (or an earlier version recorded none).
TEST_F(StoreTest, FinalizingRowsWithAPlacedFileAreListedAndCompletedInOneStep) {
  // Four rows: placed and still finalizing, finalizing with no placement, finalizing with an ended
  // placement, and paused with a placement.
  init();
  ASSERT_TRUE(insert_download(db_, record("placed", "finalizing")));
  ASSERT_TRUE(insert_download(db_, record("unplaced", "finalizing")));
  ASSERT_TRUE(insert_download(db_, record("ended", "finalizing")));
  ASSERT_TRUE(insert_download(db_, record("paused", "paused")));
  const PlacedFile placed{.path = "/downloads/Compressed/placed (1).zip",
                          .identity = "9:8:1000:7",
                          .parts_path = "/downloads/Compressed/placed.zip"};
  ASSERT_TRUE(record_placed_file(db_, "placed", placed));
  ASSERT_TRUE(record_placed_file(db_, "ended", placed));
  // end_placement keeps the path and identity but clears parts_path.
  ASSERT_TRUE(end_placement(db_, "ended"));
  ASSERT_TRUE(record_placed_file(db_, "paused", placed));
  auto ended = load_placed_file(db_, "ended");
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended,
            (PlacedFile{.path = placed.path, .identity = placed.identity, .parts_path = std::nullopt}));

  // Only finalizing rows with a placed file are listed. The unplaced row and the paused row are
  // left out.
  auto listed = load_finalizing_placements(db_);
  ASSERT_TRUE(listed) << listed.error().full();
  const std::map<std::string, PlacedFile> by_id(listed->begin(), listed->end());
  EXPECT_EQ(by_id, (std::map<std::string, PlacedFile>{{"placed", placed}, {"ended", **ended}}));

  // One call completes the row: it sets the status, save path, file name and downloaded count,
  // zeroes the speed, clears the error, and ends the placement.
  ASSERT_TRUE(complete_placed_download(db_, "placed", placed.path, "placed (1).zip", 1000));
  const DownloadRecord done = load("placed");
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.save_path, placed.path);
  EXPECT_EQ(done.filename, "placed (1).zip");
  EXPECT_EQ(done.downloaded, 1000u);
  EXPECT_EQ(done.speed_bps, 0u);
  EXPECT_FALSE(done.error);
  auto kept = load_placed_file(db_, "placed");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->path, placed.path);
  EXPECT_EQ((*kept)->parts_path, std::nullopt);
}

TEST_F(StoreTest, ResetPausesOnlyInterruptedRows) {
  init();
  // These five statuses are the ones counted as interrupted. The four settled ones must survive a
  // reset unchanged.
  const char* active[] = {"queued", "probing", "downloading", "finalizing", "moving"};
  const char* settled[] = {"paused", "failed", "cancelled", "completed"};
  for (const char* s : active) ASSERT_TRUE(insert_download(db_, record(s, s)));
  for (const char* s : settled) ASSERT_TRUE(insert_download(db_, record(s, s)));

  ASSERT_TRUE(reset_interrupted_downloads(db_));

  // The reset stamps rows with SQLite's own "YYYY-MM-DD HH:MM:SS" form, not the RFC 3339 form used
  // by other updates.
  const std::regex sqlite_now(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)");
  for (const char* s : active) {
    DownloadRecord expected = record(s, "paused");
    expected.speed_bps = 0;
    DownloadRecord got = load(s);
    EXPECT_TRUE(std::regex_match(got.updated_at, sqlite_now)) << got.updated_at;
    // Only the stamp is taken from the stored row; every other field must equal the record paused
    // with speed zero.
    expected.updated_at = got.updated_at;
    EXPECT_EQ(got, expected) << s;
  }
  for (const char* s : settled) EXPECT_EQ(load(s), record(s, s)) << s;
}

TEST_F(StoreTest, StoredValuesOutOfRangeAreClamped) {
  init();
  struct Case {
    // Each row of the table gives SQL values for these five columns and the values a read must
    // give for them.
    const char* columns;  // total_size, downloaded, speed_bps, connections, accept_ranges
    std::optional<std::uint64_t> total_size;
    std::uint64_t downloaded, speed_bps, connections;
    bool accept_ranges;
    const char* total_json;
  } cases[] = {
      {"-1, -5, -7, 0, 7", 0, 0, 0, 1, true, "0"},
      {"NULL, 0, 0, -3, 0", std::nullopt, 0, 0, 1, false, "null"},
      {"9, 3, 2, 32, -1", 9, 3, 2, 32, true, "9"},
      {"0, 0, 0, 1, 2147483647", 0, 0, 0, 1, true, "0"},
      {"0, 0, 0, 1, -2147483648", 0, 0, 0, 1, true, "0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "row" + std::to_string(n++);
    // Raw SQL stores values the store's own writes would never produce.
    raw("INSERT INTO downloads (id, url, filename, save_path, category, status, total_size, downloaded, "
        "speed_bps, connections, accept_ranges, error, created_at, updated_at) VALUES ('" +
        id + "','u','f','p','Other','paused'," + c.columns +
        ",NULL,'2026-03-01T08:05:09+00:00','2026-03-01 08:05:09')");
    // On read, negative sizes, counts and speeds become 0, a connection count below 1 becomes 1,
    // and any nonzero accept_ranges within 32-bit range counts as true, including -1 and both
    // 32-bit limits.
    DownloadRecord got = load(id);
    EXPECT_EQ(got.total_size, c.total_size) << c.columns;
    EXPECT_EQ(got.downloaded, c.downloaded) << c.columns;
    EXPECT_EQ(got.speed_bps, c.speed_bps) << c.columns;
    EXPECT_EQ(got.connections, c.connections) << c.columns;
    EXPECT_EQ(got.accept_ranges, c.accept_ranges) << c.columns;
    // A stamp stored with a space is read back exactly as written.
    EXPECT_EQ(got.updated_at, "2026-03-01 08:05:09");
    EXPECT_THAT(serialize_download_record(got),
                HasSubstr(std::string("\"total_size\":") + c.total_json + ","));
  }
  auto all = load_all_downloads(db_);
  ASSERT_TRUE(all) << all.error().full();
  EXPECT_EQ(all->size(), std::size(cases));
}

TEST_F(StoreTest, WrongStoredTypesFailTheWholeRead) {
  struct Case {
    const char* column;
    const char* value;
  } cases[] = {
      {"url", "X'41'"},
      {"status", "NULL"},
      {"category", "3.5"},
      {"total_size", "'big'"},
      {"downloaded", "1.5"},
      {"speed_bps", "X'00'"},
      {"connections", "'many'"},
      {"accept_ranges", "5000000000"},
      {"accept_ranges", "2147483648"},
      {"accept_ranges", "'yes'"},
      {"error", "X'00'"},
      {"created_at", "NULL"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    init();
    // Rebuilds the table with no declared types, copies the good row twice and renames the second
    // copy "bad". It then puts a wrongly typed value into one column of the "bad" row.
    ASSERT_TRUE(insert_download(db_, record("good")));
    // A table without declared types or NOT NULL, as another tool might leave it.
    raw("CREATE TABLE loose (id, url, filename, save_path, category, status, total_size, downloaded, "
        "speed_bps, "
        "connections, accept_ranges, error, created_at, updated_at);"
        "INSERT INTO loose SELECT id, url, filename, save_path, category, status, total_size, downloaded, "
        "speed_bps, connections, accept_ranges, error, created_at, updated_at FROM downloads; DROP TABLE "
        "downloads; ALTER TABLE loose RENAME TO "
        "downloads;"
        "INSERT INTO downloads SELECT * FROM downloads; UPDATE downloads SET id='bad' WHERE rowid=2;"
        "UPDATE downloads SET " +
        std::string(c.column) + "=" + c.value + " WHERE id='bad';");
    auto one = load_download(db_, "bad");
    // Any one bad row makes the single read, the list and the JSON text all fail.
    EXPECT_FALSE(one) << c.column << "=" << c.value;
    auto all = load_all_downloads(db_);
    EXPECT_FALSE(all) << c.column << "=" << c.value;
    EXPECT_FALSE(write_all_downloads_json(db_)) << c.column << "=" << c.value;
    if (!one) {
      // The error names the column that failed, so the reader reports which field it was reading.
      EXPECT_THAT(one.error().outer(), HasSubstr(std::string("name: ") + c.column));
    }
    // The good row is still readable on its own.
    EXPECT_TRUE(load_download(db_, "good").has_value()) << c.column;
  }
}

TEST_F(StoreTest, ListIsNewestFirstByTimeStampText) {
  init();
  // Same second, different fractions and lengths, and one without a fraction.
  const char* stamps[] = {"2026-03-01T08:05:09.123400+00:00", "2026-03-01T08:05:08.999+00:00",
                          "2026-03-01T08:05:09.250000100+00:00", "2026-03-01T08:05:09+00:00",
                          "2026-03-01T08:05:09.250+00:00"};
  // The rows get random ids, so the order can come only from created_at.
  for (const char* s : stamps) {
    DownloadRecord r = record(new_uuid_v4());
    r.created_at = s;
    ASSERT_TRUE(insert_download(db_, r));
  }
  auto all = load_all_downloads(db_);
  ASSERT_TRUE(all) << all.error().full();
  std::vector<std::string> order;
  for (const auto& r : *all) order.push_back(r.created_at);
  // Stamps are compared as text, newest first. '.' sorts above '+', so "09.250" comes before
  // "09+00". After "250", '0' sorts above '+', so the nine-digit fraction comes before the
  // three-digit one.
  EXPECT_THAT(order,
              ::testing::ElementsAre("2026-03-01T08:05:09.250000100+00:00", "2026-03-01T08:05:09.250+00:00",
                                     "2026-03-01T08:05:09.123400+00:00", "2026-03-01T08:05:09+00:00",
                                     "2026-03-01T08:05:08.999+00:00"));
}

// The record as a JSON value with the fourteen keys in table order, built independently of the
// store's text writer.
json::Json record_value(const DownloadRecord& r) {
  // Built key by key with the general JSON writer, so the store's own text writer is checked
  // against an independent encoding.
  json::Json j = json::Json::object();
  j["id"] = r.id;
  j["url"] = r.url;
  j["filename"] = r.filename;
  j["save_path"] = r.save_path;
  j["category"] = r.category;
  j["status"] = r.status;
  j["total_size"] = r.total_size ? json::Json(*r.total_size) : json::Json(nullptr);
  j["downloaded"] = r.downloaded;
  j["speed_bps"] = r.speed_bps;
  j["connections"] = r.connections;
  j["accept_ranges"] = r.accept_ranges;
  j["error"] = r.error ? json::Json(*r.error) : json::Json(nullptr);
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  return j;
}

TEST_F(StoreTest, ListTextIsTheCompactArrayOfTheRecordsAsTheJsonWriterWritesThem) {
  init();
  auto empty = write_all_downloads_json(db_);
  ASSERT_TRUE(empty) << empty.error().full();
  // An empty store writes an empty array.
  EXPECT_EQ(*empty, "[]");

  // Texts that need escapes, and the nullable and largest values.
  DownloadRecord plain = record("a");
  // Record "b" is stamped one second later, so it is listed first.
  plain.created_at = "2026-03-01T08:05:07+00:00";
  DownloadRecord odd = record("b");
  odd.created_at = "2026-03-01T08:05:08+00:00";
  // Control characters, quotes, back slash and DEL must be escaped, and U+2028, U+2029 and a
  // four-byte character must pass through as the compact writer writes them.
  odd.filename = "two\nlines\r\t\x01 \"q\" \\ \x7f.zip";
  odd.save_path = "/home/u/Téléchargements/\u2028\u2029 \xf0\x9f\x93\xa6.zip";
  odd.error = "server said \"no\"\n";
  // The largest signed 64-bit size, the biggest size the store accepts.
  odd.total_size = 9'223'372'036'854'775'807ULL;
  odd.accept_ranges = true;
  ASSERT_TRUE(insert_download(db_, plain));
  ASSERT_TRUE(insert_download(db_, odd));

  auto text = write_all_downloads_json(db_);
  ASSERT_TRUE(text) << text.error().full();
  auto stored = load_all_downloads(db_);
  ASSERT_TRUE(stored) << stored.error().full();
  ASSERT_EQ(stored->size(), 2u);
  json::Json value = json::Json::array();
  for (const auto& r : *stored) {
    // Events and single replies carry this text: the escapes and key order of the compact writer.
    EXPECT_EQ(serialize_download_record(r), json::dump_compact(record_value(r))) << r.id;
    value.push_back(record_value(r));
  }
  EXPECT_EQ(*text, json::dump_compact(value));
  // No raw newline, CR or tab may appear, so line breaks inside the text are always escaped.
  EXPECT_EQ(text->find_first_of("\n\r\t"), std::string::npos);
  EXPECT_EQ((*stored)[0].id, "b");
}

// The reads that take only some rows keep the list's order (ties too) and return the rows the list
// would give for them.
TEST_F(StoreTest, FilteredReadsKeepTheListOrderAndTakeOnlyTheirRows) {
  init();
  struct Row {
    const char* id;
    const char* status;
    const char* created_at;
    // Defaults used by most rows. The few rows that set these give an unusual size or no range
    // support.
    std::int64_t size = 1000;
    bool ranges = true;
  };
  const Row rows[] = {
      {"q-old", "queued", "2026-03-01T08:00:00+00:00"},
      {"f", "finalizing", "2026-03-01T09:00:00+00:00"},
      {"q-tie1", "queued", "2026-03-01T10:00:00+00:00"},
      {"c", "completed", "2026-03-01T11:00:00+00:00"},
      {"q-tie2", "queued", "2026-03-01T10:00:00+00:00"},
      {"p", "paused", "2026-03-01 12:00:00"},
      {"x-tie1", "failed", "2026-03-01T10:00:00+00:00"},
      {"p-tie2", "paused", "2026-03-01T10:00:00+00:00"},
      {"p-big", "paused", "2026-03-01T13:00:00+00:00", 1001},
      {"p-noranges", "paused", "2026-03-01T13:00:00+00:00", 1000, false},
      {"x-cancel", "cancelled", "2026-03-01T13:00:00+00:00"},
      {"p-neg", "paused", "2026-03-01T07:00:00+00:00", -5},
      {"p-zero", "failed", "2026-03-01T06:00:00+00:00", 0},
  };
  for (const Row& r : rows) {
    DownloadRecord rec = record(r.id, r.status);
    rec.created_at = r.created_at;
    rec.accept_ranges = r.ranges;
    ASSERT_TRUE(insert_download(db_, rec));
    // The size is written through raw SQL so that a negative value can be stored, which
    // insert_download would not produce.
    raw("UPDATE downloads SET total_size=" + std::to_string(r.size) + " WHERE id='" + r.id + "'");
  }
  auto all = load_all_downloads(db_);
  ASSERT_TRUE(all) << all.error().full();
  const auto ids_of = [](const std::vector<DownloadRecord>& list, auto keep) {
    std::vector<std::string> ids;
    for (const auto& r : list)
      if (keep(r)) ids.push_back(r.id);
    return ids;
  };
  const auto ids = [&](const Result<std::vector<DownloadRecord>>& got) {
    EXPECT_TRUE(got) << got.error().full();
    // A failed read counts as an empty list after recording the failure.
    return got ? ids_of(*got, [](const auto&) { return true; }) : std::vector<std::string>{};
  };
  // Of equal stamps the later stored comes first, as in the list.
  EXPECT_THAT(ids_of(*all, [](const auto& r) { return r.status == "queued"; }),
              ::testing::ElementsAre("q-tie2", "q-tie1", "q-old"));

  constexpr std::string_view scheduled[] = {"queued", "finalizing"};
  EXPECT_EQ(ids(load_downloads_with_status(db_, scheduled)),
            ids_of(*all, [](const auto& r) { return r.status == "queued" || r.status == "finalizing"; }));
  constexpr std::string_view none[] = {"moving"};
  // A status that no row has gives an empty result, not an error.
  EXPECT_THAT(ids(load_downloads_with_status(db_, none)), ::testing::IsEmpty());

  // The scheduler's read: the queued rows oldest first, with what plans their part files.
  auto queued = load_queued_downloads(db_);
  ASSERT_TRUE(queued) << queued.error().full();
  // The queued rows come oldest first, and rows with equal stamps keep the order they were stored
  // in.
  ASSERT_EQ(queued->size(), 3u);
  EXPECT_EQ((*queued)[0], (QueuedDownload{.id = "q-old",
                                          .save_path = "/downloads/Compressed/q-old.zip",
                                          .total_size = 1000,
                                          .connections = 8,
                                          .accept_ranges = true}));
  EXPECT_EQ((*queued)[1].id, "q-tie1");
  EXPECT_EQ((*queued)[2].id, "q-tie2");
  // any_download_with_status answers with a plain true or false, compared here through EXPECT_EQ.
  EXPECT_EQ(any_download_with_status(db_, "finalizing"), true);
  EXPECT_EQ(any_download_with_status(db_, "moving"), false);

  // The test's own rule for which rows may be continued: paused or failed, with the exact size and
  // range support.
  const auto continuable = [](std::uint64_t size) {
    return [size](const DownloadRecord& r) {
      return (r.status == "paused" || r.status == "failed") && r.total_size == size && r.accept_ranges;
    };
  };
  EXPECT_EQ(ids(load_reattach_candidates(db_, 1000)), ids_of(*all, continuable(1000)));
  // A stamp written with a space sorts below the 'T' of every other stamp of that day, so row "p"
  // counts as oldest and comes last.
  EXPECT_THAT(ids(load_reattach_candidates(db_, 1000)), ::testing::ElementsAre("p-tie2", "x-tie1", "p"));
  // A negative size reads as 0, so a size of 0 finds it too.
  EXPECT_THAT(ids(load_reattach_candidates(db_, 0)), ::testing::ElementsAre("p-neg", "p-zero"));
  // No stored size can equal the largest unsigned value, so nothing is found.
  EXPECT_THAT(ids(load_reattach_candidates(db_, std::numeric_limits<std::uint64_t>::max())),
              ::testing::IsEmpty());
}

// A bulk change reads its rows and writes the chosen ones under one hold of the write lock, gives
// back the records as the store now holds them, and writes all of them or none.
TEST_F(StoreTest, StatusOfManyRowsIsWrittenAtOnceOrNotAtAll) {
  init();
  // The rows get rising stamps, so the list order, newest first, is p2, done, c1, f1, p1.
  const std::pair<const char*, const char*> rows[] = {
      {"p1", "paused"}, {"f1", "failed"}, {"c1", "cancelled"}, {"done", "completed"}, {"p2", "paused"}};
  int n = 0;
  for (const auto& [id, status] : rows) {
    DownloadRecord r = record(id, status);
    r.created_at = "2026-03-01T08:00:0" + std::to_string(n++) + "+00:00";
    ASSERT_TRUE(insert_download(db_, r));
  }
  constexpr std::string_view stopped[] = {"paused", "cancelled", "failed"};

  std::vector<std::string> asked;
  int busy = 0;
  // The callback is asked once per row whose status is in the given set, in list order, and rows
  // for which it returns true are written.
  auto written = set_status_of_rows(db_, stopped, "queued", std::nullopt, [&](const DownloadRecord& r) {
    asked.push_back(r.id);
    // Nobody else may write between the read and the write.
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
    // A fresh connection has no busy timeout, so it fails at once with SQLITE_BUSY while the store
    // holds the write lock.
    if (sqlite3_exec(other, "UPDATE downloads SET downloaded=1", nullptr, nullptr, nullptr) == SQLITE_BUSY)
      ++busy;
    sqlite3_close(other);
    return r.id != "c1";
  });
  ASSERT_TRUE(written) << written.error().full();
  EXPECT_THAT(asked, ::testing::ElementsAre("p2", "c1", "f1", "p1"));
  // Four rows asked, four refusals, which shows the lock is held through every call of the
  // callback.
  EXPECT_EQ(busy, 4);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < written->size(); ++i) {
    // The returned texts are the serialized records of the written rows only, in list order, and
    // each equals what a later read gives.
    ids.push_back(json::Json::parse((*written)[i])["id"].get<std::string>());
    const DownloadRecord r = load(ids.back());
    EXPECT_EQ((*written)[i], serialize_download_record(r)) << r.id;
    EXPECT_EQ(r.status, "queued");
    EXPECT_EQ(r.speed_bps, 0u);
    EXPECT_EQ(r.error, std::nullopt);
    // The downloaded count is kept, while speed and error are reset.
    EXPECT_EQ(r.downloaded, 250u);
    EXPECT_TRUE(std::regex_match(r.updated_at, RFC3339)) << r.updated_at;
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("p2", "f1", "p1"));
  // What was not chosen is as it was.
  for (const char* id : {"c1", "done"}) {
    const DownloadRecord r = load(id);
    EXPECT_NE(r.status, "queued") << id;
    // Rows that are not chosen keep their old stamp and error.
    EXPECT_EQ(r.updated_at, record(id).updated_at) << id;
    EXPECT_EQ(r.error, "boom") << id;
  }

  // A row whose write fails takes the others with it.
  raw("CREATE TRIGGER refuse BEFORE UPDATE OF status ON downloads WHEN OLD.id='p2' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  // The trigger makes the update of p2 fail, and since the write is all or nothing, p1 and f1 must
  // stay queued as well.
  constexpr std::string_view queued[] = {"queued"};
  auto failed =
      set_status_of_rows(db_, queued, "paused", std::nullopt, [](const DownloadRecord&) { return true; });
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().outer(), HasSubstr("refused by the test"));
  for (const char* id : {"p1", "f1", "p2"}) EXPECT_EQ(load(id).status, "queued") << id;
  // The lock is let go: a later write goes through.
  EXPECT_TRUE(set_download_status(db_, "p1", "paused", std::nullopt));

  // Nothing chosen, nothing written.
  auto untouched =
      set_status_of_rows(db_, stopped, "queued", std::nullopt, [](const DownloadRecord&) { return false; });
  // When the callback chooses nothing, the result is an empty list and no row changes.
  ASSERT_TRUE(untouched);
  EXPECT_TRUE(untouched->empty());
  EXPECT_EQ(load("p1").status, "paused");
}

TEST_F(StoreTest, SavePathsByNameFindEveryTargetANameMayMeet) {
  init();
  const std::pair<const char*, const char*> paths[] = {
      {"same", "/d/Report.PDF"},
      {"numbered", "/other/report (1).pdf"},
      {"part", "/d/report.pdf.tvl.part.003"},
      {"shorter", "/d/rep"},
      {"unlike", "/d/other.pdf"},
      {"folder", "/d/report/x.pdf"},
      {"after", "/d/reporu.pdf"},
      {"bare", "report-no-folder.pdf"},
      {"dir", "/d/report/"},
  };
  for (const auto& [id, save_path] : paths) {
    DownloadRecord r = record(id);
    r.save_path = save_path;
    ASSERT_TRUE(insert_download(db_, r));
  }
  // Returns the ids found for a prefix, sorted so that the comparison does not depend on the
  // store's order.
  const auto found = [&](std::string_view prefix) {
    auto rows = load_save_paths_by_name(db_, prefix);
    EXPECT_TRUE(rows) << rows.error().full();
    std::vector<std::string> ids;
    if (rows)
      for (const auto& [id, save_path] : *rows) ids.push_back(id);
    std::ranges::sort(ids);
    return ids;
  };
  // "Report" finds, ignoring case, paths whose last name starts with it, numbered copies, part
  // files, a bare name with no folder, and "rep", whose name is itself a start of the prefix. It
  // skips "reporu", names inside a "report" folder and the folder itself.
  EXPECT_THAT(found("Report"), ::testing::ElementsAre("bare", "numbered", "part", "same", "shorter"));
  // "report.pdf" finds the part file, the differently cased name and "rep", but not "report
  // (1).pdf".
  EXPECT_THAT(found("report.pdf"), ::testing::ElementsAre("part", "same", "shorter"));
  EXPECT_THAT(found("zzz"), ::testing::IsEmpty());
  // An empty prefix returns every row.
  EXPECT_EQ(found("").size(), std::size(paths));
}

// SQLite keeps signed values: a larger size would be read back as another number.
TEST_F(StoreTest, SizesPastTheSignedRangeAreRefusedAndNeverStored) {
  init();
  // The largest signed 64-bit value; one more than this cannot be written as an SQLite integer.
  const std::uint64_t largest = 9'223'372'036'854'775'807ULL;
  DownloadRecord huge = record("huge");
  huge.total_size = largest + 1;
  auto inserted = insert_download(db_, huge);
  ASSERT_FALSE(inserted);
  // The error names the size that was refused.
  EXPECT_EQ(inserted.error().outer(), "a size of 9223372036854775808 bytes cannot be stored");
  // value() shows the read itself succeeds and only the row is absent.
  EXPECT_EQ(load_download(db_, "huge").value(), std::nullopt);

  DownloadRecord fits = record("fits");
  fits.total_size = largest;
  ASSERT_TRUE(insert_download(db_, fits));
  EXPECT_EQ(load("fits").total_size, largest);
  ASSERT_FALSE(
      update_download_source(db_, "fits", "http://x/y", std::numeric_limits<std::uint64_t>::max(), true));
  // The failed update leaves both the size and the url untouched, so no column of it is written.
  EXPECT_EQ(load("fits").total_size, largest);
  EXPECT_EQ(load("fits").url, fits.url);
}

TEST_F(StoreTest, UpdatesChangeTheirColumnsAndStampTheRow) {
  init();
  ASSERT_TRUE(insert_download(db_, record("a", "downloading")));

  // This update sets status, downloaded, speed and error together, and restamps the row in RFC
  // 3339 form while keeping created_at.
  ASSERT_TRUE(update_download_state(db_, "a", "failed", 600, 100, std::string("network down")));
  DownloadRecord r = load("a");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.downloaded, 600u);
  EXPECT_EQ(r.speed_bps, 100u);
  EXPECT_EQ(r.error, "network down");
  EXPECT_TRUE(std::regex_match(r.updated_at, RFC3339)) << r.updated_at;
  EXPECT_EQ(r.created_at, record("a").created_at);

  // A source update also requeues the row, zeroes the speed and clears the error, but keeps the
  // downloaded count.
  ASSERT_TRUE(update_download_source(db_, "a", "https://fresh.test/a", std::nullopt, false));
  r = load("a");
  EXPECT_EQ(r.url, "https://fresh.test/a");
  EXPECT_EQ(r.total_size, std::nullopt);
  EXPECT_FALSE(r.accept_ranges);
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.speed_bps, 0u);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.downloaded, 600u);

  ASSERT_TRUE(update_download_state(db_, "a", "downloading", 700, 900, std::nullopt));
  // Setting a status alone zeroes the speed and keeps the downloaded count.
  ASSERT_TRUE(set_download_status(db_, "a", "paused", std::string("why")));
  r = load("a");
  EXPECT_EQ(r.status, "paused");
  EXPECT_EQ(r.speed_bps, 0u);
  EXPECT_EQ(r.downloaded, 700u);
  EXPECT_EQ(r.error, "why");

  ASSERT_TRUE(update_download_save_path(db_, "a", "/elsewhere/a.zip"));
  EXPECT_EQ(load("a").save_path, "/elsewhere/a.zip");

  ASSERT_TRUE(delete_download_row(db_, "a"));
  auto gone = load_download(db_, "a");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(StoreTest, StatementsOnAMissingIdSucceedAndChangeNothing) {
  init();
  ASSERT_TRUE(insert_download(db_, record("a")));
  auto none = load_download(db_, "missing");
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_FALSE(none->has_value());
  // Each write that matches no row succeeds, and the single stored row stays equal to its record.
  EXPECT_TRUE(update_download_state(db_, "missing", "failed", 1, 1, std::nullopt));
  EXPECT_TRUE(set_download_status(db_, "missing", "paused", std::nullopt));
  EXPECT_TRUE(update_download_save_path(db_, "missing", "/x"));
  EXPECT_TRUE(update_download_source(db_, "missing", "u", 1, true));
  EXPECT_TRUE(delete_download_row(db_, "missing"));
  auto all = load_all_downloads(db_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), record("a"));
}

TEST_F(StoreTest, WaitsForALockHeldByAnotherConnection) {
  init();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and the other thread releases it after 300 ms.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  // Without the busy timeout this write would fail at once with "database is locked".
  auto r = insert_download(db_, record("a"));
  // The thread is joined before the handle closes, so its COMMIT has finished first.
  release.join();
  sqlite3_close(holder);
  EXPECT_TRUE(r) << r.error().full();
}

TEST(DownloadRecordJson, FourteenKeysInTableOrder) {
  DownloadRecord r;
  r.id = "0b7c0f5e-1d2a-4c3b-9e8f-000000000001";
  r.url = "https://example.test/a b.zip";
  r.filename = "a \"b\".zip";
  r.save_path = R"(D:\Downloads\a.zip)";
  r.status = "queued";
  r.created_at = "2026-03-01T08:05:09.250+00:00";
  r.updated_at = "2026-03-01 08:05:09";
  // A default record writes category "Other", one connection, false ranges and null size and
  // error, with keys in table order.
  EXPECT_EQ(
      serialize_download_record(r),
      R"({"id":"0b7c0f5e-1d2a-4c3b-9e8f-000000000001","url":"https://example.test/a b.zip",)"
      R"("filename":"a \"b\".zip","save_path":"D:\\Downloads\\a.zip","category":"Other","status":"queued",)"
      R"("total_size":null,"downloaded":0,"speed_bps":0,"connections":1,"accept_ranges":false,"error":null,)"
      R"("created_at":"2026-03-01T08:05:09.250+00:00","updated_at":"2026-03-01 08:05:09"})");
  // Serialization prints the full unsigned value, even though the store would refuse to insert
  // this size.
  r.total_size = 18446744073709551615ull;
  r.downloaded = 5;
  r.accept_ranges = true;
  r.error = "x";
  const std::string s = serialize_download_record(r);
  EXPECT_THAT(s, HasSubstr(R"("total_size":18446744073709551615,"downloaded":5,)"));
  EXPECT_THAT(s, HasSubstr(R"("accept_ranges":true,"error":"x",)"));
}

}  // namespace
}  // namespace tvl::db
