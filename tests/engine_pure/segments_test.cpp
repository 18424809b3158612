/*
 * Tests the segment helpers: splitting a download's bytes into contiguous segments, naming the
 * part and temporary files beside the target, and judging, summing or deleting what is on disk.
 * Some tests build a plan with plan_segments and pass it to all_segments_complete or
 * existing_segment_bytes_async, so those checks depend on how the planner splits. Others build a
 * DownloadRecord with record_at and let ready_to_finalize, existing_segment_bytes and
 * remove_download_files plan from the record's total, connections and range flag. Part files are
 * created in a TempDir with write_bytes, which sets each file to an exact byte count.
 */
#include "engine/segments.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "db/download_store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tvl::engine {
namespace {

using test::TempDir;
using test::write_bytes;

// Makes an inclusive start..end segment that is fetched with a Range header. C++20 designated
// initializers must follow declaration order, so end, start, ranged is the member order of
// SegmentRange.
SegmentRange ranged(std::uint64_t start, std::uint64_t end) {
  return {.end = end, .start = start, .ranged = true};
}

// Per these rows, each segment gets total/connections bytes and the last also takes the remainder:
// 10 over 3 gives 3, 3 and 4 bytes, and 11 over 2 gives 5 and 6. No segment is smaller than one
// byte, so 5 bytes over 8 connections gives 5 segments. Zero or one connection, or no range
// support, gives one segment over the whole known size.
TEST(PlanSegments, SplitsKnownSizesWithRangesAcrossConnections) {
  struct Case {
    std::optional<std::uint64_t> total;
    std::uint64_t connections;
    bool ranges;
    std::vector<SegmentRange> expected;
  };
  // An open segment has no end and sends no Range header. It is the single segment expected
  // whenever the size is unknown, whatever the connection count or range support.
  const SegmentRange open{.end = std::nullopt, .start = 0, .ranged = false};
  const Case cases[] = {
      {10, 3, true, {ranged(0, 2), ranged(3, 5), ranged(6, 9)}},
      {5, 8, true, {ranged(0, 0), ranged(1, 1), ranged(2, 2), ranged(3, 3), ranged(4, 4)}},
      {std::nullopt, 8, true, {open}},
      {std::nullopt, 1, false, {open}},
      {100, 4, false, {{.end = 99, .start = 0, .ranged = false}}},
      {100, 1, true, {ranged(0, 99)}},
      {100, 0, true, {ranged(0, 99)}},
      {0, 4, true, {ranged(0, 0)}},
      {0, 4, false, {{.end = 0, .start = 0, .ranged = false}}},
      {11, 2, true, {ranged(0, 4), ranged(5, 10)}},
  };
  // The message prints an unknown total as 0, so read the case list to tell a failing unknown-size
  // case from a zero-size one.
  for (const auto& c : cases) {
    EXPECT_EQ(plan_segments(c.total, c.connections, c.ranges), c.expected)
        << "total " << c.total.value_or(0) << " connections " << c.connections;
  }
}

TEST(PlanSegments, CoversEveryByteOnce) {
  // 1'000'003 is not a multiple of 7 (7 × 142857 = 999999, remainder 4), so the leftover bytes
  // must still land in some segment.
  const std::uint64_t total = 1'000'003;
  const auto plan = plan_segments(total, 7, true);
  ASSERT_EQ(plan.size(), 7u);
  std::uint64_t next = 0;
  for (const auto& s : plan) {
    EXPECT_EQ(s.start, next);
    // Every segment in a known-size ranged plan has an end, so the dereference holds. next is then
    // the byte the following segment must start at.
    next = *s.end + 1;
  }
  // After the loop, next equals total only if the last segment ends at total - 1.
  EXPECT_EQ(next, total);
}

TEST(PlanSegments, NeverPlansMoreThanThirtyTwoWhateverARowSays) {
  // Rows written by another tool may hold any connection count.
  for (const std::uint64_t connections :
       {std::uint64_t{33}, std::uint64_t{4'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    // At 1 TiB each of 32 segments still holds many bytes, so only the cap can keep the count at
    // 32.
    const std::uint64_t total = std::uint64_t{1} << 40;
    const auto plan = plan_segments(total, connections, true);
    ASSERT_EQ(plan.size(), 32u) << connections;
    EXPECT_EQ(plan.front().start, 0u);
    EXPECT_EQ(plan.back().end, total - 1);
    // Each segment must begin one past the previous end, so capping the count leaves no gap or
    // overlap.
    for (std::size_t i = 1; i < plan.size(); ++i) EXPECT_EQ(plan[i].start, *plan[i - 1].end + 1);
  }
}

// Part names append ".tvl.part." and the index padded to at least three digits; 1234 shows that
// wider indexes keep all their digits. The temporary name appends ".tvl.tmp". Both are plain
// suffixes on the target's text, so backslash and slash paths are extended alike.
TEST(PartFiles, AreNamedBesideTheTarget) {
  EXPECT_EQ(segment_part_path("C:\\d\\a.zip", 0).string(), "C:\\d\\a.zip.tvl.part.000");
  EXPECT_EQ(segment_part_path("/d/a.zip", 12).string(), "/d/a.zip.tvl.part.012");
  EXPECT_EQ(segment_part_path("/d/a.zip", 1234).string(), "/d/a.zip.tvl.part.1234");
  EXPECT_EQ(temp_file_path("C:\\d\\a.zip").string(), "C:\\d\\a.zip.tvl.tmp");
}

// Only save_path, total, connections, ranges and status vary between callers, because those are
// the fields the functions under test plan from or check.
db::DownloadRecord record_at(const std::string& save_path, std::optional<std::uint64_t> total,
                             std::uint64_t connections, bool ranges, std::string status = "queued") {
  db::DownloadRecord r;
  r.id = "0d9e6a53-2f76-4a4c-9d43-3f1a1c1f5b10";
  r.url = "http://127.0.0.1/f.bin";
  r.filename = "f.bin";
  r.save_path = save_path;
  r.status = std::move(status);
  r.total_size = total;
  r.connections = connections;
  r.accept_ranges = ranges;
  r.created_at = r.updated_at = "2026-01-01T00:00:00+00:00";
  return r;
}

TEST(ReadyToFinalize, NeedsEveryPartAtItsExactLength) {
  TempDir dir;
  const std::string target = dir.file("f.bin");
  // Total 10 over 3 connections plans 0–2, 3–5 and 6–9, so the parts must hold exactly 3, 3 and 4
  // bytes.
  const auto rec = record_at(target, 10, 3, true);

  EXPECT_FALSE(ready_to_finalize(rec)) << "no part files yet";
  write_bytes(segment_part_path(target, 0), 3);
  write_bytes(segment_part_path(target, 1), 3);
  EXPECT_FALSE(ready_to_finalize(rec)) << "last part missing";
  write_bytes(segment_part_path(target, 2), 3);
  EXPECT_FALSE(ready_to_finalize(rec)) << "last part short";
  // write_bytes truncates, so each write replaces part 2's length instead of adding to it.
  write_bytes(segment_part_path(target, 2), 5);
  EXPECT_FALSE(ready_to_finalize(rec)) << "last part too long";
  write_bytes(segment_part_path(target, 2), 4);
  EXPECT_TRUE(ready_to_finalize(rec));

  // Even with every part at its exact length, a completed record or one with an unknown size is
  // never ready.
  EXPECT_FALSE(ready_to_finalize(record_at(target, 10, 3, true, "completed")));
  EXPECT_FALSE(ready_to_finalize(record_at(target, std::nullopt, 3, true)));
}

TEST(AllSegmentsComplete, AcceptsAnyLengthForAnOpenSegment) {
  TempDir dir;
  const std::string target = dir.file("g.bin");
  // An unknown size plans one open segment, so only part 0 matters, and any length, even 0,
  // completes it.
  const auto plan = plan_segments(std::nullopt, 4, false);
  EXPECT_FALSE(all_segments_complete(target, plan));
  write_bytes(segment_part_path(target, 0), 0);
  EXPECT_TRUE(all_segments_complete(target, plan));
  // An empty plan counts as incomplete rather than as trivially complete.
  EXPECT_FALSE(all_segments_complete(target, {}));
  // A folder where a part file should be is not a part file.
  std::filesystem::create_directory(segment_part_path(dir.file("h.bin"), 0));
  EXPECT_FALSE(all_segments_complete(dir.file("h.bin"), plan));
}

TEST(ExistingSegmentBytes, SumsWholeFilesAndCountsMissingAsZero) {
  TempDir dir;
  const std::string target = dir.file("f.bin");
  const auto plan = plan_segments(10, 3, true);
  EXPECT_EQ(existing_segment_bytes_async(target, plan), 0u);
  write_bytes(segment_part_path(target, 0), 3);
  write_bytes(segment_part_path(target, 2), 9);   // longer than its segment
  write_bytes(segment_part_path(target, 3), 50);  // not part of the plan
  // A part file that cannot be queried as one adds 0.
  std::filesystem::create_directory(segment_part_path(target, 1));
  // 3 bytes from part 0 plus all 9 of part 2 give 12. The oversized part is summed whole, part 3
  // lies outside the three-segment plan, and the folder at part 1 adds nothing.
  EXPECT_EQ(existing_segment_bytes_async(target, plan), 12u);
}

TEST(ExistingSegmentBytes, PlansFromTheStoredRow) {
  TempDir dir;
  const auto db_path = dir.path() / "tvl.sqlite3";
  // The store must be initialised before the insert. existing_segment_bytes then loads the row by
  // id and plans 3, 3 and 4 bytes from it, so parts 1 and 2 give 2 + 4 = 6.
  ASSERT_TRUE(db::init_download_store(db_path));
  const std::string target = dir.file("f.bin");
  const auto rec = record_at(target, 10, 3, true);
  ASSERT_TRUE(db::insert_download(db_path, rec));
  write_bytes(segment_part_path(target, 1), 2);
  write_bytes(segment_part_path(target, 2), 4);

  const auto bytes = existing_segment_bytes(db_path, rec.id);
  ASSERT_TRUE(bytes) << bytes.error().full();
  EXPECT_EQ(*bytes, 6u);

  const auto missing = existing_segment_bytes(db_path, "no-such-id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "download not found");
}

TEST(RemoveDownloadFiles, DeletesPartsAndTemporaryFileAndTheFinalFileOnlyOfACompletedDownload) {
  // Before completion the final name may hold a file the program never wrote.
  for (const std::string status : {"completed", "paused", "cancelled", "queued"}) {
    TempDir dir;
    const std::string target = dir.file("f.bin");
    // Total 10 over 2 connections plans parts 0 and 1.
    auto rec = record_at(target, 10, 2, true);
    rec.status = status;
    write_bytes(segment_part_path(target, 0), 5);
    // Part 1 is missing: the rest is deleted all the same.
    write_bytes(temp_file_path(target), 10);
    write_bytes(target, 10);
    // A file whose name only extends the target's survives, so removal goes by the exact part,
    // temporary and target names, not by prefix.
    const std::string neighbour = dir.file("f.bin.keep");
    write_bytes(neighbour, 1);

    remove_download_files(rec);
    EXPECT_FALSE(std::filesystem::exists(segment_part_path(target, 0))) << status;
    EXPECT_FALSE(std::filesystem::exists(temp_file_path(target))) << status;
    // The target itself is deleted only for the completed status.
    EXPECT_EQ(std::filesystem::exists(target), status != "completed") << status;
    EXPECT_TRUE(std::filesystem::exists(neighbour)) << status;
  }
}

TEST(ChooseConnections, CapsBySizeAndRanges) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  struct Case {
    std::optional<std::uint64_t> requested;
    std::optional<std::uint64_t> total;
    bool ranges;
    std::uint64_t expected;
  };
  // By these rows the size allows 1 connection below 2 MiB, 4 from 2 MiB through 10 MiB, and 8
  // from 20 MiB through 100 MiB. It allows at least 16 at 200 MiB and at least 32 at 1 GiB. The
  // result is the smaller of the size limit and the request, so 2 at 10 MiB stays 2. No request
  // takes the default, a request over 32 becomes 32, and a request of 0, an unknown size or no
  // range support gives 1.
  const Case cases[] = {
      {16, 10 * MIB, true, 4},   {16, 100 * MIB, true, 8},    {16, 1024 * MIB, true, 16},
      {16, 1 * MIB, true, 1},    {16, 1024 * MIB, false, 1},  {16, std::nullopt, true, 1},
      {0, 1024 * MIB, true, 1},  {100, 1024 * MIB, true, 32}, {std::nullopt, 1024 * MIB, true, 12},
      {16, 2 * MIB, true, 4},    {16, 2 * MIB - 1, true, 1},  {16, 20 * MIB, true, 8},
      {16, 200 * MIB, true, 16}, {2, 10 * MIB, true, 2},
  };
  // The 12 passed here is the default that a missing request falls back to.
  for (const auto& c : cases)
    EXPECT_EQ(choose_connections(c.requested, 12, c.total, c.ranges), c.expected)
        << c.requested.value_or(0) << " / " << c.total.value_or(0);
}

}  // namespace
}  // namespace tvl::engine
