#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "common/files.hpp"
#include "common/no_replace_rename.hpp"
#include "db/sqlite.hpp"
#include "engine/destinations.hpp"
#include "engine/placed_files.hpp"
#include "engine/run_task.hpp"
#include "engine/segment_worker.hpp"
#include "engine/signed_links.hpp"
#include "support/engine_fixture.hpp"
#include "support/files.hpp"
#include "support/rename_calls.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;

class RunTask : public EngineFixture {};

class ManyConnections : public RunTask, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(ManyConnections, FetchesEverySegmentOnceAndAssemblesTheExactFile) {
  const std::uint64_t connections = GetParam();
  server.serve("/big.bin", 64 * MiB);
  auto r = add_queued(server.url("/big.bin"), 64 * MiB, connections, true, "big.bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.downloaded, 64 * MiB);
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/big.bin"));

  const auto plan = engine::plan_segments(r.total_size, connections, true);
  std::multiset<std::string> asked, planned;
  for (const auto& g : gets(server, "/big.bin")) asked.insert(g.header("Range").value_or("none"));
  for (const auto& s : plan) planned.insert(engine::range_header_value(s, 0));
  EXPECT_EQ(asked, planned);
  for (std::size_t i = 0; i < plan.size(); ++i)
    EXPECT_FALSE(fs::exists(engine::segment_part_path(r.save_path, i)));
  EXPECT_FALSE(fs::exists(engine::temp_file_path(r.save_path)));
}

INSTANTIATE_TEST_SUITE_P(Connections, ManyConnections, ::testing::Values(8, 16));

TEST_F(RunTask, AnnouncesStatusesAndThrottlesProgressPerDownload) {
  Route slow;
  slow.size = 3 * MiB;
  slow.rate_limit_bps = 512 * 1024;  // per connection: about 1.5 s over four
  server.route("/slow.bin", slow);
  auto r = add_queued(server.url("/slow.bin"), 3 * MiB, 4, true, "slow.bin");

  const auto started = Clock::now();
  const auto done = run_to_end(r.id);
  const auto elapsed = Clock::now() - started;
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/slow.bin"));
  EXPECT_EQ(updated_statuses(r.id), (std::vector<std::string>{"downloading", "finalizing", "completed"}));

  const auto progress = app->events_named("download-progress");
  const auto times = app->times_of("download-progress");
  ASSERT_GE(progress.size(), 3u);
  // Four workers deliver chunks every few milliseconds; only one report per 250 ms gets through.
  EXPECT_LE(progress.size(), static_cast<std::size_t>(elapsed / 250ms) + 1);
  // The events leave after a store write and read, whose time varies on a loaded machine, so one gap
  // may be short after a slow write; reports that were not held back would come milliseconds apart.
  std::vector<Clock::duration> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  std::ranges::sort(gaps);
  EXPECT_GE(gaps[gaps.size() / 2], 200ms);
  std::uint64_t last = 0;
  for (const auto& e : progress) {
    auto j = json::Json::parse(e.payload);
    EXPECT_EQ(j["status"], "downloading");
    EXPECT_GE(j["downloaded"].get<std::uint64_t>(), last);
    last = j["downloaded"].get<std::uint64_t>();
  }
  EXPECT_GT(last, 0u);
}

TEST_F(RunTask, ServerWithoutRangesIsFetchedWholeOverOneConnectionStartingOver) {
  Route plain;
  plain.size = 3 * MiB + 17;
  plain.ranges = RangeMode::ignored;
  plain.accept_ranges.reset();
  server.route("/plain.bin", plain);
  auto r = add_queued(server.url("/plain.bin"), plain.size, 8, false, "plain.bin");
  // Left over from an earlier run: without ranges it cannot be continued.
  write_text(engine::segment_part_path(r.save_path, 0), std::string(5000, 'x'));

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.downloaded, plain.size);
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/plain.bin"));
  const auto requests = gets(server, "/plain.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
}

TEST_F(RunTask, UnknownSizeIsReadToTheEndOfTheResponse) {
  Route chunked;
  chunked.size = 5 * MiB + 3;
  chunked.omit_length = true;
  chunked.ranges = RangeMode::ignored;
  server.route("/unknown.bin", chunked);
  auto r = add_queued(server.url("/unknown.bin"), std::nullopt, 8, false, "unknown.bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.downloaded, chunked.size);
  EXPECT_EQ(done.total_size, std::nullopt);
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/unknown.bin"));
}

TEST_F(RunTask, KnownSizeZeroCompletesAsEmptyFileWithoutRequest) {
  server.serve("/empty.bin", 0);
  auto r = add_queued(server.url("/empty.bin"), 0, 4, true, "empty.bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(r.save_path));
  EXPECT_EQ(fs::file_size(r.save_path), 0u);
  EXPECT_FALSE(fs::exists(engine::segment_part_path(r.save_path, 0)));
  EXPECT_TRUE(server.requests().empty());
}

// Pauses a throttled download half-way, then runs it again (in the same state or in a new one
// built over the same store) and checks that only the missing bytes are asked for.
class ResumeAfterPause : public RunTask, public ::testing::WithParamInterface<bool> {};

TEST_P(ResumeAfterPause, AsksOnlyForMissingRangesAndGivesTheSameFile) {
  const bool restart = GetParam();
  Route slow;
  slow.size = 4 * MiB + 5;
  slow.rate_limit_bps = 512 * 1024;
  server.route("/resume.bin", slow);
  auto r = add_queued(server.url("/resume.bin"), slow.size, 4, true, "resume.bin");

  start(r.id);
  ASSERT_TRUE(wait_part_bytes(r, MiB, 20s));
  stop_download(r.id, true);
  ASSERT_TRUE(wait_idle(5s));
  const auto paused = row(r.id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.error, std::nullopt);
  EXPECT_EQ(paused.downloaded, part_bytes(r));
  ASSERT_LT(paused.downloaded, slow.size);

  const auto plan = engine::plan_segments(r.total_size, r.connections, true);
  std::map<std::uint64_t, std::uint64_t> resume_from;  // segment start -> first missing byte
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto have = fs::file_size(engine::segment_part_path(r.save_path, i));
    if (have < *plan[i].end - plan[i].start + 1) resume_from[plan[i].start] = plan[i].start + have;
  }

  if (restart) build_state();
  server.clear_requests();
  slow.rate_limit_bps = 0;
  server.route("/resume.bin", slow);
  ASSERT_TRUE(db::set_download_status(db_path, r.id, "queued", std::nullopt));
  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/resume.bin"));

  std::set<std::uint64_t> asked, expected;
  for (const auto& g : gets(server, "/resume.bin")) asked.insert(range_start(g));
  for (const auto& [start, from] : resume_from) expected.insert(from);
  EXPECT_EQ(asked, expected);
}

INSTANTIATE_TEST_SUITE_P(SameStateOrRestart, ResumeAfterPause, ::testing::Bool());

TEST_F(RunTask, DroppedConnectionsAreRetriedFromWhereTheyBroke) {
  Route flaky;
  flaky.size = 8 * MiB;
  flaky.drop_after = 300 * 1024;
  flaky.drop_requests = 6;
  server.route("/flaky.bin", flaky);
  auto r = add_queued(server.url("/flaky.bin"), flaky.size, 4, true, "flaky.bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/flaky.bin"));

  // Every segment starts where its bytes on disk end: at its start, or a whole number of
  // dropped bodies further on.
  const auto requests = gets(server, "/flaky.bin");
  EXPECT_EQ(requests.size(), 4u + 6u);
  const std::uint64_t chunk = flaky.size / 4;
  std::size_t continued = 0;
  for (const auto& g : requests) {
    const std::uint64_t offset = range_start(g) % chunk;
    EXPECT_EQ(offset % *flaky.drop_after, 0u) << *g.header("Range");
    if (offset != 0) ++continued;
  }
  EXPECT_EQ(continued, 6u);
}

struct StatusFailureCase {
  bool ranged;
  std::string message;
};

class FailingStatus : public RunTask, public ::testing::WithParamInterface<StatusFailureCase> {};

TEST_P(FailingStatus, FailsAfterEveryAttemptWithTheStatusText) {
  update_settings([](auto& s) { s.retry_count = 2; });
  auto r = add_queued(server.url("/missing.bin"), 1000, 1, GetParam().ranged, "missing.bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, GetParam().message);
  EXPECT_EQ(gets(server, "/missing.bin").size(), 3u);
  EXPECT_EQ(updated_statuses(r.id).back(), "failed");
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FailingStatus,
    ::testing::Values(StatusFailureCase{false, "HTTP 404 Not Found"},
                      StatusFailureCase{true,
                                        "server stopped honoring range requests (HTTP 404 Not Found)"}));

struct SignedLinkCase {
  std::string query;
  bool reaches_server;
};

class SignedLink : public RunTask, public ::testing::WithParamInterface<SignedLinkCase> {};

TEST_P(SignedLink, ExpiryEndsAtOnceAndKeepsTheParts) {
  update_settings([](auto& s) { s.retry_count = 4; });
  Route gone;
  gone.size = 40000;
  gone.status_from = {{1, 403}};
  server.route("/signed.bin", gone);
  auto r = add_queued(server.url("/signed.bin" + GetParam().query), gone.size, 4, true, "signed.bin");
  // Segment 0 is complete, segment 1 half there, the others not begun.
  const std::uint64_t seed = server.seed_of("/signed.bin");
  write_text(engine::segment_part_path(r.save_path, 0), content_range(seed, 0, 10000));
  write_text(engine::segment_part_path(r.save_path, 1), content_range(seed, 10000, 4000));

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, std::string(engine::EXPIRED_LINK_MESSAGE));
  EXPECT_EQ(done.downloaded, 14000u);
  // No retries: one request for each unfinished segment, or none when the link is known to be out.
  EXPECT_EQ(gets(server, "/signed.bin").size(), GetParam().reaches_server ? 3u : 0u);
  EXPECT_EQ(fs::file_size(engine::segment_part_path(r.save_path, 0)), 10000u);
  EXPECT_EQ(fs::file_size(engine::segment_part_path(r.save_path, 1)), 4000u);
}

INSTANTIATE_TEST_SUITE_P(
    Links, SignedLink,
    ::testing::Values(SignedLinkCase{"?X-Amz-Signature=abc&X-Amz-Expires=3600", true},
                      SignedLinkCase{"?X-Amz-Signature=abc&X-Amz-Date=20200101T000000Z&X-Amz-Expires=60",
                                     false}));

// A kernel attribute file claims 4096 bytes but reads far fewer. Reached through a link in the
// part's place it would look complete; the link is refused before anything is read or asked for.
TEST_F(RunTask, LinkToAFileThatClaimsTheWholeLengthIsRefused) {
  fs::path liar;
  for (const char* candidate : {"/sys/devices/system/cpu/possible", "/sys/devices/system/cpu/online"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && fs::file_size(candidate, ec) == 4096 && !ec) {
      liar = candidate;
      break;
    }
  }
  if (liar.empty()) GTEST_SKIP() << "no attribute file that reports more than it holds";

  server.serve("/liar.bin", 4096);
  auto r = add_queued(server.url("/liar.bin"), 4096, 1, true, "liar.bin");
  fs::create_directories(fs::path(r.save_path).parent_path());
  const fs::path part = engine::segment_part_path(r.save_path, 0);
  fs::create_symlink(liar, part);

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, part.string() + std::string(engine::NOT_A_DOWNLOAD_FILE_SUFFIX));
  EXPECT_EQ(done.downloaded, 0u);
  EXPECT_FALSE(fs::exists(r.save_path));
  EXPECT_FALSE(fs::exists(engine::temp_file_path(r.save_path)));
  EXPECT_EQ(fs::read_symlink(part), liar);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RunTask, BandwidthLimitHoldsTheAverageRateOverAllSegments) {
  update_settings([](auto& s) { s.bandwidth_limit_kbps = 1024; });
  server.serve("/limited.bin", 3 * MiB);
  auto r = add_queued(server.url("/limited.bin"), 3 * MiB, 4, true, "limited.bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/limited.bin"));
  // The transfer runs from `downloading` to `finalizing`; start-up and assembly are not limited.
  std::optional<std::chrono::steady_clock::time_point> from, to;
  for (const auto& e : app->events_named("download-updated")) {
    const auto status = json::Json::parse(e.payload)["status"].get<std::string>();
    if (status == "downloading" && !from) from = e.at;
    if (status == "finalizing" && !to) to = e.at;
  }
  ASSERT_TRUE(from && to);
  const double seconds = std::chrono::duration<double>(*to - *from).count();
  const double rate = static_cast<double>(3 * MiB) / seconds;
  EXPECT_GE(rate, 0.9 * MiB) << seconds << " s";
  EXPECT_LE(rate, 1.1 * MiB) << seconds << " s";
}

struct StopCase {
  bool during_backoff;  // else while waiting for the response head
  bool pause;           // else cancel
};

class StopWhileWaiting : public RunTask, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWhileWaiting, TakesEffectAtOnce) {
  const auto [during_backoff, pause] = GetParam();
  update_settings([](auto& s) {
    s.retry_count = 4;
    s.retry_delay_ms = 20000;
  });
  Route route;
  route.size = 1000;
  if (during_backoff)
    route.status_from = {{1, 500}};
  else
    route.head_delay = 20s;
  server.route("/wait.bin", route);
  auto r = add_queued(server.url("/wait.bin"), 1000, 1, false, "wait.bin");

  start(r.id);
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  std::this_thread::sleep_for(200ms);  // well inside the back-off or the head delay
  const auto stopped = Clock::now();
  stop_download(r.id, pause);
  ASSERT_TRUE(wait_idle(10s));
  EXPECT_LT(Clock::now() - stopped, 2s);

  const auto done = row(r.id);
  EXPECT_EQ(done.status, pause ? "paused" : "cancelled");
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(gets(server, "/wait.bin").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Waits, StopWhileWaiting,
                         ::testing::Values(StopCase{true, true}, StopCase{true, false}, StopCase{false, true},
                                           StopCase{false, false}));

struct LyingRangeCase {
  std::string name;
  std::function<void(Route&)> lie;
  std::string error_start;
  std::uint64_t right_segments;  // segments whose answer happens to be the bytes asked for
};

void PrintTo(const LyingRangeCase& c, std::ostream* os) {
  *os << c.name;
}

class LyingRanges : public RunTask, public ::testing::WithParamInterface<LyingRangeCase> {};

// A 206 for other bytes than asked for, with an impossible size, a body longer than its range or
// an encoding nobody asked for, is never appended.
TEST_P(LyingRanges, NeverComplete) {
  const auto& c = GetParam();
  update_settings([](auto& s) { s.retry_count = 1; });
  Route liar;
  liar.size = 40000;
  c.lie(liar);
  server.route("/liar.bin", liar);
  auto r = add_queued(server.url("/liar.bin"), liar.size, 4, true, "liar.bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "failed") << c.name;
  ASSERT_TRUE(done.error) << c.name;
  EXPECT_TRUE(done.error->starts_with(c.error_start)) << c.name << ": " << *done.error;
  EXPECT_FALSE(fs::exists(r.save_path)) << c.name;
  // Only the segments that got what they asked for keep bytes; each other one tried twice.
  EXPECT_EQ(part_bytes(r), c.right_segments * 10000) << c.name;
  EXPECT_EQ(gets(server, "/liar.bin").size(), 8u - c.right_segments) << c.name;
  for (const auto& g : gets(server, "/liar.bin")) EXPECT_EQ(g.header("Accept-Encoding"), "identity");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LyingRanges,
    ::testing::Values(
        // Segment 0 asks from byte 0 and the last one to the end: the lie does not reach them.
        LyingRangeCase{"from-zero", [](Route& r) { r.ranges = RangeMode::from_zero; },
                       std::string(engine::WRONG_RANGE_PREFIX), 1},
        LyingRangeCase{"to-end", [](Route& r) { r.ranges = RangeMode::to_end; },
                       std::string(engine::WRONG_RANGE_PREFIX), 1},
        LyingRangeCase{"no-content-range", [](Route& r) { r.ranges = RangeMode::no_content_range; },
                       std::string(engine::WRONG_RANGE_PREFIX), 0},
        // The file changed size since the row was made: no segment may mix the new bytes in.
        LyingRangeCase{"other-total", [](Route& r) { r.content_range_total = "40001"; },
                       std::string(engine::CHANGED_SIZE_PREFIX), 0},
        LyingRangeCase{"impossible-total", [](Route& r) { r.content_range_total = "9223372036854775808"; },
                       "the server reported an impossible size of 9223372036854775808 bytes", 0},
        // Bodies longer than the range they name, told by Content-Length or found while reading:
        // not even their first bytes are kept (the whole file from byte 0 starts like segment 0).
        LyingRangeCase{"over-long", [](Route& r) { r.range_excess = 1000; },
                       std::string(engine::RANGE_BODY_MISMATCH_PREFIX), 0},
        LyingRangeCase{"over-long-chunked",
                       [](Route& r) {
                         r.range_excess = 1000;
                         r.omit_length = true;
                       },
                       std::string(engine::RANGE_BODY_MISMATCH_PREFIX), 0},
        LyingRangeCase{"whole-file", [](Route& r) { r.ranges = RangeMode::whole_file; },
                       std::string(engine::RANGE_BODY_MISMATCH_PREFIX), 0},
        LyingRangeCase{"whole-file-chunked",
                       [](Route& r) {
                         r.ranges = RangeMode::whole_file;
                         r.omit_length = true;
                       },
                       std::string(engine::RANGE_BODY_MISMATCH_PREFIX), 0},
        LyingRangeCase{"unasked-gzip",
                       [](Route& r) {
                         r.extra_headers = {{"Content-Encoding", "gzip"}};
                       },
                       std::string(engine::UNASKED_ENCODING_PREFIX), 0}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

// A part longer than its segment (left by an earlier version that kept what a server sent past
// its range) is cut back to the segment, whose bytes before the excess are right.
TEST_F(RunTask, OversizedPartsAreCutBackAndTheDownloadCompletes) {
  const std::string name = "/oversized.bin";
  Route route;
  route.size = 40000;
  server.route(name, route);
  auto r = add_queued(server.url(name), route.size, 4, true, name.substr(1));
  const std::uint64_t seed = server.seed_of(name);
  write_text(engine::segment_part_path(r.save_path, 0), content_range(seed, 0, 10000 + 1000));

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed") << done.error.value_or("");
  EXPECT_EQ(done.downloaded, route.size);
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256(name));
  std::set<std::uint64_t> asked;
  for (const auto& g : gets(server, name)) asked.insert(range_start(g));
  EXPECT_EQ(asked, (std::set<std::uint64_t>{10000, 20000, 30000}));
}

// Without ranges an encoded body could only be decoded into bytes no size was given for: it is
// refused, and no file is made of it.
TEST_F(RunTask, EncodedAnswerWithoutRangesIsRefused) {
  update_settings([](auto& s) { s.retry_count = 0; });
  Route gzip;
  gzip.size = 5000;
  gzip.ranges = RangeMode::ignored;
  gzip.accept_ranges = std::nullopt;
  gzip.extra_headers = {{"Content-Encoding", "gzip"}};
  server.route("/packed.bin", gzip);
  auto r = add_queued(server.url("/packed.bin"), gzip.size, 1, false, "packed.bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error,
            std::string(engine::UNASKED_ENCODING_PREFIX) + "gzip) though it was asked for the file itself");
  EXPECT_FALSE(fs::exists(r.save_path));
  EXPECT_EQ(part_bytes(r), 0u);
  const auto asked = gets(server, "/packed.bin");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Accept-Encoding"), "identity");
}

// Progress counts a part that ran past its segment only up to the segment's end, where the
// worker cuts it, so it never passes the size.
TEST_F(RunTask, ProgressOfAnOversizedPartStartsFromItsSegment) {
  server.serve("/over.bin", 40000);
  auto r = add_queued(server.url("/over.bin"), 40000, 4, true, "over.bin");
  write_text(engine::segment_part_path(r.save_path, 0), content_range(server.seed_of("/over.bin"), 0, 35000));

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed") << done.error.value_or("");
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/over.bin"));
  std::optional<std::uint64_t> at_start;
  for (const auto& e : app->events()) {
    const auto payload = json::Json::parse(e.payload);
    const auto downloaded = payload["downloaded"].get<std::uint64_t>();
    EXPECT_LE(downloaded, 40000u) << e.name << " " << e.payload;
    if (!at_start && payload["status"] == "downloading") at_start = downloaded;
  }
  EXPECT_EQ(at_start, 10000u);
}

// A completed file that had to take another name goes back when its row cannot be pointed at
// that name: no file is left that no row lists, and the download can still complete later.
TEST_F(RunTask, FinishedFileWhoseRowCannotFollowItsNewNameGoesBack) {
  server.serve("/follow.bin", 50000);
  auto r = add_queued(server.url("/follow.bin"), 50000, 2, true, "follow.bin");
  write_text(r.save_path, "the user's own file");
  const fs::path other_name = fs::path(r.save_path).parent_path() / "follow (1).bin";
  const auto store = [&](const char* sql) {
    auto conn = db::sqlite::Connection::open(db_path, 5000);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(sql));
  };
  store(
      "CREATE TRIGGER keep_target BEFORE UPDATE OF save_path ON downloads "
      "BEGIN SELECT RAISE(FAIL, 'the store refuses the new name'); END;");

  const auto refused = run_to_end(r.id);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_NE(refused.error.value_or("").find("the store refuses the new name"), std::string::npos)
      << refused.error.value_or("");
  EXPECT_EQ(refused.save_path, r.save_path);
  EXPECT_FALSE(fs::exists(other_name));
  EXPECT_EQ(read_text(r.save_path), "the user's own file");
  EXPECT_TRUE(engine::ready_to_finalize(refused));

  store("DROP TRIGGER keep_target;");
  ASSERT_TRUE(db::set_download_status(db_path, r.id, "queued", std::nullopt));
  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed") << done.error.value_or("");
  EXPECT_EQ(done.save_path, other_name.string());
  EXPECT_EQ(file_sha256(other_name.string()), server.expected_sha256("/follow.bin"));
  EXPECT_EQ(read_text(r.save_path), "the user's own file");
}

// The next free name of a completed file also avoids the targets that creations still in
// progress hold, whose rows are not stored yet.
TEST_F(RunTask, NewNameOfAFinishedFileAvoidsTargetsOfCreationsInProgress) {
  server.serve("/busy.bin", 50000);
  auto r = add_queued(server.url("/busy.bin"), 50000, 2, true, "busy.bin");
  write_text(r.save_path, "the user's own file");
  const fs::path folder = fs::path(r.save_path).parent_path();
  auto creation = engine::reserve_unique_destination(db_path, folder, "busy.bin");
  ASSERT_TRUE(creation);
  ASSERT_EQ(creation->path(), folder / "busy (1).bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed") << done.error.value_or("");
  EXPECT_EQ(done.save_path, (folder / "busy (2).bin").string());
  EXPECT_EQ(file_sha256(done.save_path), server.expected_sha256("/busy.bin"));
  EXPECT_FALSE(fs::exists(folder / "busy (1).bin"));
}

// After a crash in the middle of placing a finished file: when the file at the recorded final
// name is the recorded one, the row reads completed there (failed, when its length is wrong) and
// what is left of its parts goes, under the name they were joined from, whichever name the row
// shows; otherwise the row names its parts again and the file there is left alone. Earlier
// versions recorded no parts' place: theirs are under the row's name, and whole parts there are
// joined again (a run that had not placed its file yet has them beside its earlier one).
TEST_F(RunTask, StartUpSettlesAPlacementCutShortByWhatIsAtTheFinalName) {
  struct Case {
    std::string name;
    bool renamed;          // the file took "<name> (1)" because another took the name
    bool row_followed;     // the row already names that other name
    int parts_left;        // of two
    std::string at_final;  // what the final name holds: "placed", "changed", "short" or "none"
    std::string status;
    bool parts_recorded = true;
  };
  const std::vector<Case> cases = {
      {"same", false, false, 2, "placed", "completed"},
      {"same-half", false, false, 1, "placed", "completed"},
      {"aside", true, false, 2, "placed", "completed"},
      {"aside-followed", true, true, 1, "placed", "completed"},
      {"aside-followed-none", true, true, 0, "placed", "completed"},
      {"changed", true, true, 2, "changed", "finalizing"},
      {"not-renamed", false, false, 2, "none", "finalizing"},
      {"short", true, true, 0, "short", "failed"},
      {"unrecorded-none", false, false, 0, "placed", "completed", false},
      {"unrecorded-half", false, false, 1, "placed", "completed", false},
      {"unrecorded-whole", false, false, 2, "placed", "finalizing", false},
      {"unrecorded-not-renamed", false, false, 1, "none", "finalizing", false},
  };
  for (const auto& c : cases) {
    const std::string file = c.name + ".bin";
    auto r = add_queued("http://127.0.0.1:9/" + file, 10, 2, true, file);
    const fs::path folder = fs::path(r.save_path).parent_path();
    const fs::path final_path = c.renamed ? folder / (c.name + " (1).bin") : fs::path(r.save_path);
    if (c.renamed) write_text(r.save_path, "the user's own file");
    write_text(final_path, c.at_final == "short" ? "012345678" : "0123456789");
    const auto identity = tvl::file_identity(final_path);
    ASSERT_TRUE(identity);
    if (c.at_final == "changed") {
      fs::remove(final_path);
      write_text(final_path, "9876543210");
    } else if (c.at_final == "none") {
      fs::remove(final_path);
    }
    ASSERT_TRUE(
        db::record_placed_file(db_path, r.id,
                               {.path = final_path.string(),
                                .identity = identity->text(),
                                .parts_path = c.parts_recorded ? std::optional(r.save_path) : std::nullopt}));
    ASSERT_TRUE(db::update_download_state(db_path, r.id, "finalizing", 10, 0, std::nullopt));
    if (c.row_followed) {
      ASSERT_TRUE(
          db::update_download_target(db_path, r.id, final_path.string(), final_path.filename().string()));
    }
    for (int i = 2 - c.parts_left; i < 2; ++i)
      write_text(engine::segment_part_path(r.save_path, i), i == 0 ? "01234" : "56789");

    EXPECT_TRUE(engine::complete_interrupted_placements(db_path).empty()) << c.name;
    const auto done = row(r.id);
    EXPECT_EQ(done.status, c.status) << c.name;
    if (c.status == "finalizing") {
      // Left to the reset and the finalisation recovery, at the name its parts are under.
      EXPECT_EQ(done.save_path, r.save_path) << c.name;
      EXPECT_EQ(done.filename, file) << c.name;
      EXPECT_EQ(part_bytes(r), c.parts_left * 5u) << c.name;
      EXPECT_EQ(engine::ready_to_finalize(done), c.parts_left == 2) << c.name;
      if (c.at_final == "changed") {
        EXPECT_EQ(read_text(final_path), "9876543210") << c.name;
      } else if (c.at_final == "placed") {
        EXPECT_EQ(read_text(final_path), "0123456789") << c.name;
      }
      const auto placed = db::load_placed_file(db_path, r.id);
      ASSERT_TRUE(placed && *placed) << c.name;
      EXPECT_EQ((*placed)->parts_path, std::nullopt) << c.name;
      continue;
    }
    EXPECT_EQ(done.save_path, final_path.string()) << c.name;
    EXPECT_EQ(done.filename, final_path.filename().string()) << c.name;
    EXPECT_EQ(part_bytes(r), 0u) << c.name;
    EXPECT_FALSE(fs::exists(engine::temp_file_path(r.save_path))) << c.name;
    if (c.renamed) {
      EXPECT_EQ(read_text(r.save_path), "the user's own file") << c.name;
    }
    if (c.status == "completed") {
      EXPECT_EQ(done.downloaded, 10u) << c.name;
      EXPECT_EQ(done.error, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(done.downloaded, 0u) << c.name;
      EXPECT_EQ(done.error, "size verification failed: expected 10 bytes, wrote 9 bytes") << c.name;
      EXPECT_EQ(read_text(final_path), "012345678") << c.name;
    }
  }
}

// A file changed between its assembly and its final name (here: grown by a byte as it is
// renamed) fails the length check: it keeps its name and length, no part is left, and the row
// is failed with nothing on disk to resume from. Resumed, the download is fetched again and its
// own wrong file is replaced.
TEST_F(RunTask, FinalFileOfAnotherLengthFailsTheSizeCheckAndIsReplacedWhenResumed) {
  server.serve("/grown.bin", 3 * MiB);
  auto r = add_queued(server.url("/grown.bin"), 3 * MiB, 3, true, "grown.bin");
  RenameCalls grows;
  grows.renameat2 = [target = r.save_path](int from_dir, const char* from, int to_dir, const char* to,
                                           unsigned flags) {
    if (std::string_view(to) == target) std::ofstream(from, std::ios::app | std::ios::binary) << '!';
    return ::renameat2(from_dir, from, to_dir, to, flags);
  };
  db::DownloadRecord failed;
  {
    const ScopedRenameCalls changed(grows);
    failed = run_to_end(r.id);
  }
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "size verification failed: expected 3145728 bytes, wrote 3145729 bytes");
  EXPECT_EQ(failed.downloaded, 0u);
  EXPECT_EQ(failed.save_path, r.save_path);
  EXPECT_EQ(fs::file_size(r.save_path), 3 * MiB + 1);
  EXPECT_EQ(part_bytes(r), 0u);
  EXPECT_FALSE(fs::exists(engine::temp_file_path(r.save_path)));

  ASSERT_TRUE(db::set_download_status(db_path, r.id, "queued", std::nullopt));
  const auto again = run_to_end(r.id);
  EXPECT_EQ(again.status, "completed") << again.error.value_or("");
  EXPECT_EQ(again.save_path, r.save_path);
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/grown.bin"));
  EXPECT_FALSE(fs::exists(fs::path(r.save_path).parent_path() / "grown (1).bin"));
}

// Parts left by a plan of more segments than a plan has here carry only their numbers: they are
// removed, not read as the beginnings of the longer segments, and the row keeps 32 from then on.
TEST_F(RunTask, StoredRowWithHugeConnectionCountUsesThirtyTwoSegments) {
  for (const std::uint64_t connections : {std::uint64_t{4'000'000'000}, std::uint64_t{64}}) {
    server.clear_requests();
    const std::string name = "many" + std::to_string(connections) + ".bin";
    server.serve("/" + name, 3 * MiB);
    auto r = add_queued(server.url("/" + name), 3 * MiB, connections, true, name);
    EXPECT_EQ(row(r.id).connections, connections);
    const fs::path folder = fs::path(r.save_path).parent_path();
    if (connections == 64) {
      const std::uint64_t seed = server.seed_of("/" + name);
      const std::uint64_t chunk = 3 * MiB / 64;
      for (std::size_t i = 0; i < 64; ++i)
        write_text(engine::segment_part_path(r.save_path, i), content_range(seed, i * chunk, chunk));
      write_text(folder / (name + ".tvl.part.notes"), "the user's");
      write_text(folder / (name + ".tvl.part.1x"), "the user's");
    }

    const auto done = run_to_end(r.id);
    EXPECT_EQ(done.status, "completed") << connections << ": " << done.error.value_or("");
    EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/" + name)) << connections;
    EXPECT_EQ(gets(server, "/" + name).size(), 32u) << connections;
    EXPECT_EQ(done.connections, 32u) << connections;
    for (std::size_t i = 0; i < 64; ++i)
      EXPECT_FALSE(fs::exists(engine::segment_part_path(r.save_path, i))) << i;
    if (connections == 64) {
      EXPECT_EQ(read_text(folder / (name + ".tvl.part.notes")), "the user's");
      EXPECT_EQ(read_text(folder / (name + ".tvl.part.1x")), "the user's");
    }
  }
}

// The final name is free when the download is created; a file that takes it meanwhile is the
// user's and stays as it is, and the completed file gets the next free name.
TEST_F(RunTask, FileThatTookTheFinalNameMeanwhileIsLeftAlone) {
  Route slow;
  slow.size = 2 * MiB;
  slow.rate_limit_bps = 1024 * 1024;
  server.route("/taken.bin", slow);
  auto r = add_queued(server.url("/taken.bin"), slow.size, 2, true, "taken.bin");
  start(r.id);
  ASSERT_TRUE(wait_part_bytes(r, 1, 20s));
  write_text(r.save_path, "the user's own file");

  ASSERT_TRUE(wait_idle(60s));
  const auto done = row(r.id);
  EXPECT_EQ(done.status, "completed") << done.error.value_or("");
  EXPECT_EQ(read_text(r.save_path), "the user's own file");
  const fs::path moved_aside = fs::path(r.save_path).parent_path() / "taken (1).bin";
  EXPECT_EQ(done.save_path, moved_aside.string());
  EXPECT_EQ(done.filename, "taken (1).bin");
  EXPECT_EQ(file_sha256(moved_aside.string()), server.expected_sha256("/taken.bin"));
  EXPECT_FALSE(fs::exists(engine::segment_part_path(r.save_path, 0)));
  EXPECT_FALSE(fs::exists(engine::temp_file_path(r.save_path)));
}

// Received bytes still waiting in the part buffer are not on disk: neither the row nor the
// progress events count them while the link stalls, and the stop writes them out.
TEST_F(RunTask, ProgressOnAStalledLinkIsWhatIsOnDisk) {
  Route stalled;
  stalled.size = MiB;
  stalled.stall_after = 20000;
  server.route("/stalled.bin", stalled);
  auto r = add_queued(server.url("/stalled.bin"), stalled.size, 1, true, "stalled.bin");

  start(r.id);
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  std::this_thread::sleep_for(1s);  // past the progress interval and the buffer's age
  const std::uint64_t on_disk = part_bytes(r);
  EXPECT_EQ(row(r.id).downloaded, on_disk);
  for (const auto& e : app->events_named("download-progress"))
    EXPECT_LE(json::Json::parse(e.payload)["downloaded"].get<std::uint64_t>(), on_disk);

  stop_download(r.id, true);
  ASSERT_TRUE(wait_idle(10s));
  const auto paused = row(r.id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(part_bytes(r), 20000u);
  EXPECT_EQ(paused.downloaded, 20000u);
}

// A disk that fills up during assembly: the partly written temporary file goes, the parts stay.
TEST_F(RunTask, FailedAssemblyRemovesItsTemporaryFile) {
  server.serve("/full.bin", 3 * MiB);
  auto r = add_queued(server.url("/full.bin"), 3 * MiB, 3, true, "full.bin");
  const std::uint64_t seed = server.seed_of("/full.bin");
  for (std::size_t i = 0; i < 3; ++i)
    write_text(engine::segment_part_path(r.save_path, i), content_range(seed, i * MiB, MiB));

  db::DownloadRecord done;
  {
    const FileSizeLimit full(MiB + 4096);
    done = run_to_end(r.id);
  }
  EXPECT_EQ(done.status, "failed");
  ASSERT_TRUE(done.error);
  EXPECT_NE(done.error->find(std::generic_category().message(EFBIG)), std::string::npos) << *done.error;
  EXPECT_FALSE(fs::exists(engine::temp_file_path(r.save_path)));
  EXPECT_FALSE(fs::exists(r.save_path));
  EXPECT_EQ(part_bytes(r), 3 * MiB);
  EXPECT_TRUE(server.requests().empty());
}

// A file system whose kernel copy ends early: the part that did not go whole fails the assembly
// before any part goes, also where no size would show the short file, and the next run joins the
// parts again (without asking the server for anything where the parts are known to be whole).
TEST_F(RunTask, PartCopiedShortFailsTheAssemblyAndKeepsTheParts) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> size;
    std::uint64_t connections;
  };
  for (const Case& c : {Case{"known", 3 * MiB, 3}, Case{"unknown", std::nullopt, 1}}) {
    const std::string path = "/short-" + c.name + ".bin";
    server.clear_requests();
    server.serve(path, 3 * MiB);
    auto r = add_queued(server.url(path), c.size, c.connections, c.size.has_value(), path.substr(1));
    const auto plan = engine::plan_segments(r.total_size, r.connections, r.accept_ranges);
    const std::uint64_t seed = server.seed_of(path);
    for (std::size_t i = 0; i < plan.size(); ++i)
      write_text(engine::segment_part_path(r.save_path, i),
                 content_range(seed, plan[i].start, 3 * MiB / plan.size()));

    db::DownloadRecord done;
    {
      const files::ScopedKernelCopy ends_early([calls = 0](int in, int out, std::size_t) mutable -> ssize_t {
        return calls++ == 0 ? ::copy_file_range(in, nullptr, out, nullptr, 1000, 0) : 0;
      });
      done = run_to_end(r.id);
    }
    EXPECT_EQ(done.status, "failed") << c.name;
    EXPECT_EQ(done.error, "could not copy " + engine::segment_part_path(r.save_path, 0).string() + " into " +
                              engine::temp_file_path(r.save_path).string() + " (copied 1000 of " +
                              std::to_string(3 * MiB / plan.size()) + " bytes)")
        << c.name;
    EXPECT_FALSE(fs::exists(r.save_path)) << c.name;
    EXPECT_FALSE(fs::exists(engine::temp_file_path(r.save_path))) << c.name;
    EXPECT_EQ(part_bytes(r), 3 * MiB) << c.name;

    ASSERT_TRUE(db::set_download_status(db_path, r.id, "queued", std::nullopt));
    const auto again = run_to_end(r.id);
    EXPECT_EQ(again.status, "completed") << c.name << ": " << again.error.value_or("");
    EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256(path)) << c.name;
    if (c.size) {
      EXPECT_TRUE(server.requests().empty()) << c.name;
    }
  }
}

// Some network and user-space file systems refuse both RENAME_NOREPLACE and hard links: the
// download still completes, and a file that took its name is still left alone.
TEST_F(RunTask, CompletesWhereNoReplaceRenamesAndLinksAreRefused) {
  const ScopedRenameCalls refused(plain_file_system());
  for (const bool taken : {false, true}) {
    const std::string name = taken ? "plain-taken.bin" : "plain.bin";
    server.serve("/" + name, 3 * MiB + 11);
    auto r = add_queued(server.url("/" + name), 3 * MiB + 11, 3, true, name);
    if (taken) write_text(r.save_path, "the user's own file");

    const auto done = run_to_end(r.id);
    EXPECT_EQ(done.status, "completed") << name << ": " << done.error.value_or("");
    const fs::path placed =
        taken ? fs::path(r.save_path).parent_path() / "plain-taken (1).bin" : fs::path(r.save_path);
    EXPECT_EQ(done.save_path, placed.string()) << name;
    EXPECT_EQ(file_sha256(placed.string()), server.expected_sha256("/" + name)) << name;
    if (taken) {
      EXPECT_EQ(read_text(r.save_path), "the user's own file");
    }
    EXPECT_FALSE(fs::exists(engine::temp_file_path(r.save_path))) << name;
    EXPECT_EQ(part_bytes(r), 0u) << name;
  }
}

// Download folders may be writable by others: a link put in the place of a paused download's part
// file (or of its temporary file) fails the run in words, and neither the link nor what it points
// at is touched, whatever the target's length.
TEST_F(RunTask, LinkInThePlaceOfAPartOrTemporaryFileIsLeftAlone) {
  constexpr std::uint64_t SEGMENT = MiB;
  struct Case {
    std::string name;
    std::optional<std::uint64_t> victim_size;  // absent: the link is at the temporary file's place
  };
  const std::vector<Case> cases = {
      {"shorter", 16},             // the resume would append to it
      {"whole", SEGMENT},          // the part would count complete and be joined in
      {"longer", SEGMENT + 1000},  // the part would be cut back
      {"temporary", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string name = "/linked-" + c.name + ".bin";
    server.clear_requests();
    server.serve(name, 2 * SEGMENT);
    auto r = add_queued(server.url(name), 2 * SEGMENT, 2, true, name.substr(1));
    const std::uint64_t seed = server.seed_of(name);
    const fs::path victim = dir / ("victim-" + c.name);
    const std::string theirs(c.victim_size.value_or(16), 'v');
    write_text(victim, theirs);
    write_text(engine::segment_part_path(r.save_path, 0), content_range(seed, 0, SEGMENT));
    fs::path linked;
    if (c.victim_size) {
      linked = engine::segment_part_path(r.save_path, 1);
    } else {
      write_text(engine::segment_part_path(r.save_path, 1), content_range(seed, SEGMENT, SEGMENT));
      linked = engine::temp_file_path(r.save_path);
    }
    fs::create_symlink(victim, linked);

    const auto done = run_to_end(r.id);
    EXPECT_EQ(done.status, "failed") << c.name;
    EXPECT_EQ(done.error, linked.string() + std::string(engine::NOT_A_DOWNLOAD_FILE_SUFFIX)) << c.name;
    EXPECT_TRUE(fs::is_symlink(linked)) << c.name;
    EXPECT_EQ(fs::read_symlink(linked), victim) << c.name;
    EXPECT_EQ(read_text(victim), theirs) << c.name;
    EXPECT_FALSE(fs::exists(r.save_path)) << c.name;
    EXPECT_EQ(fs::file_size(engine::segment_part_path(r.save_path, 0)), SEGMENT) << c.name;
  }
}

TEST(RetryPause, GrowsLinearlyAndIsCappedAlsoOnOverflow) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t attempt, delay, expected;
  };
  for (const auto& c : {Case{0, 1200, 1200}, Case{3, 1200, 4800}, Case{1, 6000, 12000}, Case{2, 6000, 15000},
                        Case{0, 0, 0}, Case{1, max, 15000}, Case{max, 2, 15000}})
    EXPECT_EQ(engine::retry_pause_ms(c.attempt, c.delay), c.expected) << c.attempt << " x " << c.delay;
}

}  // namespace
}  // namespace tvl::test
