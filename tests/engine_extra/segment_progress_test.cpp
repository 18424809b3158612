/*
 * Checks how progress per segment is built from a stored download row and the part files on disk,
 * and how that progress is written as JSON. The fixture's `stored` helper queues a download on the
 * loopback server, then forces its row into a chosen status and byte count. `progress` asks the
 * engine for the segments and turns a lookup failure into a test failure. The tests cover segments
 * planned for a known size, one open segment when the size is unknown, completed downloads whose
 * parts are gone, and ids or stores that cannot be read.
 */
#include "engine/segment_progress.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/engine_fixture.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;
using engine::SegmentProgress;

void write_bytes(const fs::path& p, std::size_t n) {
  // The parent folders are created first because part files sit beside a save path whose folder
  // may not exist yet; with n of zero an empty file is still created.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

class SegmentProgressTest : public EngineFixture {
 protected:
  db::DownloadRecord stored(std::string_view status, std::optional<std::uint64_t> size,
                            std::uint64_t connections, const std::string& name,
                            std::uint64_t downloaded = 0) {
    auto r = add_queued(server.url("/" + name), size, connections, size.has_value(), name);
    EXPECT_TRUE(db::update_download_state(db_path, r.id, std::string(status), downloaded, 0, std::nullopt));
    // The row is read back after the update, so the returned record holds the forced status and
    // count rather than the queued values that add_queued returned.
    return row(r.id);
  }

  std::vector<SegmentProgress> progress(const std::string& id) {
    auto p = engine::download_segment_progress(db_path, id);
    // A failure marks the test failed but still returns an empty list, so the comparisons that
    // follow report their mismatch as well.
    EXPECT_TRUE(p.has_value()) << p.error().full();
    return p.value_or(std::vector<SegmentProgress>{});
  }

  static std::vector<std::string> statuses(const std::vector<SegmentProgress>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.status);
    return out;
  }
  static std::vector<std::uint64_t> downloaded(const std::vector<SegmentProgress>& segments) {
    std::vector<std::uint64_t> out;
    for (const auto& s : segments) out.push_back(s.downloaded);
    return out;
  }
};

// 1000 bytes in four segments of 250: segment 0 holds more than its share, segment 1 one byte,
// segment 2 an empty part file and segment 3 none at all.
TEST_F(SegmentProgressTest, StatusOfEachSegmentFollowsItsPartAndTheRow) {
  struct Case {
    std::string row_status;
    std::vector<std::string> expected;
  };
  // Only the row status downloading tells a started segment (receiving, one byte) from one not yet
  // started (waiting). Paused and failed rows give their own status to every unfinished segment,
  // and the other statuses show waiting.
  const std::vector<Case> cases = {
      {"paused", {"complete", "paused", "paused", "paused"}},
      {"failed", {"complete", "failed", "failed", "failed"}},
      {"downloading", {"complete", "receiving", "waiting", "waiting"}},
      {"queued", {"complete", "waiting", "waiting", "waiting"}},
      {"cancelled", {"complete", "waiting", "waiting", "waiting"}},
      {"finalizing", {"complete", "waiting", "waiting", "waiting"}},
      {"moving", {"complete", "waiting", "waiting", "waiting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row_status);
    // Each status gets its own file name, so rows and part files from earlier iterations do not
    // collide.
    auto r = stored(c.row_status, 1000, 4, "file-" + c.row_status + ".bin");
    // 300 bytes against a share of 250 still reports complete with 300 downloaded: the count is
    // not clamped to the segment's total.
    write_bytes(engine::segment_part_path(r.save_path, 0), 300);
    write_bytes(engine::segment_part_path(r.save_path, 1), 1);
    // An empty part file and no part at all (segment 3) both report 0 downloaded and the same
    // status.
    write_bytes(engine::segment_part_path(r.save_path, 2), 0);

    const auto segments = progress(r.id);
    EXPECT_EQ(statuses(segments), c.expected);
    EXPECT_EQ(downloaded(segments), (std::vector<std::uint64_t>{300, 1, 0, 0}));
  }
}

TEST_F(SegmentProgressTest, BoundsOfThePlanAndTheirJson) {
  auto r = stored("paused", 1000, 4, "plan.bin");
  write_bytes(engine::segment_part_path(r.save_path, 0), 250);
  const auto segments = progress(r.id);
  // 1000 bytes over 4 connections gives 250 bytes each, with inclusive ends: segment 1 spans 250
  // to 499, which is 250 bytes. A part of exactly 250 bytes makes segment 0 complete.
  const std::vector<SegmentProgress> expected = {
      {0, 0, 249, 250, 250, "complete"},
      {1, 250, 499, 0, 250, "paused"},
      {2, 500, 749, 0, 250, "paused"},
      {3, 750, 999, 0, 250, "paused"},
  };
  EXPECT_EQ(segments, expected);
  // The JSON keeps the field order index, start, end, downloaded, total, status.
  EXPECT_EQ(json::dump_compact(engine::segment_progress_to_json({segments[0]})),
            R"([{"index":0,"start":0,"end":249,"downloaded":250,"total":250,"status":"complete"}])");
}

TEST_F(SegmentProgressTest, DownloadWithoutSizeHasOneOpenSegment) {
  // Even with 8 connections, a download with no size is planned as a single segment that has no
  // end and no total.
  auto r = stored("downloading", std::nullopt, 8, "stream.bin", 123);
  write_bytes(engine::segment_part_path(r.save_path, 0), 123);
  const auto receiving = progress(r.id);
  ASSERT_EQ(receiving.size(), 1u);
  EXPECT_EQ(receiving[0], (SegmentProgress{0, 0, std::nullopt, 123, std::nullopt, "receiving"}));
  EXPECT_EQ(json::dump_compact(engine::segment_progress_to_json(receiving)),
            R"([{"index":0,"start":0,"end":null,"downloaded":123,"total":null,"status":"receiving"}])");

  // However much is on disk, an open segment is complete only with its download.
  ASSERT_TRUE(db::update_download_state(db_path, r.id, "paused", 123, 0, std::nullopt));
  EXPECT_EQ(statuses(progress(r.id)), std::vector<std::string>{"paused"});

  // Finalisation removed the part: the row's count stands in for it.
  fs::remove(engine::segment_part_path(r.save_path, 0));
  ASSERT_TRUE(db::update_download_state(db_path, r.id, "completed", 5000, 0, std::nullopt));
  // With the part gone, the row's count of 5000 becomes the segment's downloaded value.
  EXPECT_EQ(progress(r.id),
            (std::vector<SegmentProgress>{{0, 0, std::nullopt, 5000, std::nullopt, "complete"}}));
}

TEST_F(SegmentProgressTest, CompletedDownloadWithoutPartsIsWholeInEverySegment) {
  auto r = stored("completed", 1000, 4, "done.bin", 1000);
  const auto segments = progress(r.id);
  // A completed row with no part files gives every segment its full share, 1000 / 4 = 250, not the
  // zero that missing parts give under other statuses.
  EXPECT_EQ(statuses(segments), std::vector<std::string>(4, "complete"));
  EXPECT_EQ(downloaded(segments), (std::vector<std::uint64_t>{250, 250, 250, 250}));
}

TEST_F(SegmentProgressTest, UnknownIdIsNotFound) {
  auto p = engine::download_segment_progress(db_path, "no-such-id");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().outer(), "download not found");

  // A store that cannot be read is its own failure, not a missing row.
  const fs::path broken = dir / "broken.sqlite3";
  // 4096 bytes of 'z' make a file that exists but cannot be read as a database.
  std::ofstream(broken, std::ios::binary) << std::string(4096, 'z');
  auto unreadable = engine::download_segment_progress(broken, "no-such-id");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().outer(), "download not found");
}

}  // namespace
}  // namespace tvl::test
