#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "engine/create_download.hpp"
#include "engine/segment_worker.hpp"
#include "support/engine_fixture.hpp"
#include "support/files.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t OTHER_SEED = 987654321;
const std::string DATE_BEFORE = "Tue, 01 Dec 2026 10:00:00 GMT";
const std::string DATE_NOW = "Wed, 02 Dec 2026 10:00:00 GMT";

class ServerVersion : public EngineFixture {
 protected:
  // Every byte in the parts is the old file's: nothing of another version was joined to them.
  void expect_only_old_bytes(const db::DownloadRecord& r, std::uint64_t old_seed, const std::string& what) {
    const auto plan = engine::plan_segments(r.total_size, r.connections, r.accept_ranges);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const fs::path part = engine::segment_part_path(r.save_path, i);
      if (!fs::exists(part)) continue;
      const std::string bytes = read_text(part);
      EXPECT_EQ(bytes, content_range(old_seed, plan[i].start, bytes.size())) << what << ": part " << i;
    }
  }

  HttpTestServer other;
};

struct ChangedFileCase {
  std::string name;
  std::string stored;  // the validator the row was made with
  // Sets up the route (and the other server) for a file of `size` bytes.
  std::function<void(Route&, HttpTestServer& other, const std::string& path)> setup;
  std::uint64_t kept;         // part bytes of the old file left on disk
  bool parts_before = false;  // the row starts with 4000 old bytes in each part, as after a pause
};

void PrintTo(const ChangedFileCase& c, std::ostream* os) {
  *os << c.name;
}

// Segments after the first go to `other`, which holds another file of the same size.
std::function<void(Route&, HttpTestServer&, const std::string&)> redirect_to_other(
    std::optional<std::string> their_etag, bool ignores_if_range) {
  return [=](Route& r, HttpTestServer& other, const std::string& path) {
    r.etag = "\"v1\"";
    r.redirect_ranges_to = other.url(path);
    Route theirs;
    theirs.size = r.size;
    theirs.seed = OTHER_SEED;
    theirs.etag = their_etag;
    theirs.if_range_ignored = ignores_if_range;
    other.route(path, theirs);
  };
}

class ChangedFile : public ServerVersion, public ::testing::WithParamInterface<ChangedFileCase> {};

// A file replaced on the server at the same size, or segments sent to a server with another
// file, never join the old parts: the download fails with the changed-file message.
TEST_P(ChangedFile, FailsAndKeepsOnlyTheOldBytes) {
  const auto& c = GetParam();
  update_settings([](auto& s) {
    s.retry_count = 1;
    s.retry_delay_ms = 500;  // every first GET is in before the first retry
  });
  const std::string path = "/versioned.bin";
  Route route;
  route.size = 40000;
  c.setup(route, other, path);
  server.route(path, route);
  auto r = add_queued(server.url(path), route.size, 4, true, "versioned.bin", c.stored);
  const std::uint64_t old_seed = server.seed_of(path);
  if (c.parts_before)
    for (std::size_t i = 0; i < 4; ++i)
      write_text(engine::segment_part_path(r.save_path, i), content_range(old_seed, i * 10000, 4000));

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "failed") << c.name;
  ASSERT_TRUE(done.error) << c.name;
  EXPECT_TRUE(done.error->starts_with(engine::FILE_CHANGED_MESSAGE)) << c.name << ": " << *done.error;
  EXPECT_FALSE(fs::exists(r.save_path)) << c.name;
  EXPECT_EQ(part_bytes(r), c.kept) << c.name;
  expect_only_old_bytes(r, old_seed, c.name);
  // A weak tag is compared, never sent.
  const bool weak = c.stored.starts_with("W/");
  for (const auto& g : gets(server, path))
    EXPECT_EQ(g.header("If-Range"), weak ? std::nullopt : std::optional<std::string>(c.stored)) << c.name;
  // The stored version stays: a later resume still asks for it.
  EXPECT_EQ(db::load_download_validator(db_path, r.id).value_or(std::nullopt), c.stored) << c.name;
}

// The first GET of each segment breaks off after 4000 bytes; the file is replaced before the
// retries come (requests 5 on).
void replaced_after_first_gets(Route& r, std::optional<std::string> etag, std::optional<std::string> date,
                               std::optional<std::string> new_etag, std::optional<std::string> new_date) {
  r.etag = std::move(etag);
  r.last_modified = std::move(date);
  r.drop_after = 4000;
  r.drop_requests = 4;
  r.replaced =
      Replacement{.from_request = 5, .seed = OTHER_SEED, .etag = new_etag, .last_modified = new_date};
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ChangedFile,
    ::testing::Values(
        ChangedFileCase{"replaced-mid-run", "\"v1\"",
                        [](Route& r, HttpTestServer&, const std::string&) {
                          replaced_after_first_gets(r, "\"v1\"", DATE_BEFORE, "\"v2\"", DATE_NOW);
                        },
                        4 * 4000},
        ChangedFileCase{"replaced-ignoring-if-range", "\"v1\"",
                        [](Route& r, HttpTestServer&, const std::string&) {
                          replaced_after_first_gets(r, "\"v1\"", std::nullopt, "\"v2\"", std::nullopt);
                          r.if_range_ignored = true;
                        },
                        4 * 4000},
        ChangedFileCase{"replaced-by-date", DATE_BEFORE,
                        [](Route& r, HttpTestServer&, const std::string&) {
                          replaced_after_first_gets(r, std::nullopt, DATE_BEFORE, std::nullopt, DATE_NOW);
                        },
                        4 * 4000},
        // Paused (or stopped by a restart) with old bytes on disk; replaced before the resume.
        ChangedFileCase{"replaced-while-paused", "\"v1\"",
                        [](Route& r, HttpTestServer&, const std::string&) {
                          r.replaced = Replacement{
                              .seed = OTHER_SEED, .etag = "\"v2\"", .last_modified = std::nullopt};
                        },
                        4 * 4000, true},
        ChangedFileCase{"weak-tag-replaced-while-paused", "W/\"v1\"",
                        [](Route& r, HttpTestServer&, const std::string&) {
                          r.etag = "W/\"v1\"";
                          r.replaced = Replacement{
                              .seed = OTHER_SEED, .etag = "W/\"v2\"", .last_modified = std::nullopt};
                        },
                        4 * 4000, true},
        // Segments after the first go to another server that holds another file: one that keeps
        // to If-Range, one that ignores it.
        ChangedFileCase{"redirected-segments", "\"v1\"", redirect_to_other("\"theirs\"", false), 10000},
        ChangedFileCase{"redirected-ignoring-if-range", "\"v1\"", redirect_to_other("\"theirs\"", true),
                        10000}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

// The version the probe saw is the row's and survives a pause and a restart: a resume of the
// same file continues under it, one of a file replaced meanwhile fails without touching the parts.
class PauseAndRestart : public ServerVersion, public ::testing::WithParamInterface<bool> {};

TEST_P(PauseAndRestart, ResumeAsksForTheProbedVersion) {
  const bool replaced = GetParam();
  Route slow;
  slow.size = 4 * MiB;
  slow.rate_limit_bps = 256 * 1024;
  slow.etag = "\"v1\"";
  slow.last_modified = DATE_BEFORE;
  server.route("/kept.bin", slow);
  const auto created = engine::add_download(state, server.url("/kept.bin"), std::nullopt, 4);
  ASSERT_TRUE(created) << created.error().full();
  const db::DownloadRecord r = *created;
  EXPECT_EQ(db::load_download_validator(db_path, r.id).value_or(std::nullopt), "\"v1\"");

  ASSERT_TRUE(wait_part_bytes(r, 256 * 1024, 20s));
  stop_download(r.id, true);
  ASSERT_TRUE(wait_idle(5s));
  ASSERT_EQ(row(r.id).status, "paused");
  const std::uint64_t before = part_bytes(r);
  ASSERT_LT(before, slow.size);

  build_state();
  server.clear_requests();
  const std::uint64_t old_seed = server.seed_of("/kept.bin");
  slow.rate_limit_bps = 0;
  if (replaced) slow.replaced = Replacement{.seed = OTHER_SEED, .etag = "\"v2\"", .last_modified = DATE_NOW};
  server.route("/kept.bin", slow);
  ASSERT_TRUE(db::set_download_status(db_path, r.id, "queued", std::nullopt));
  const auto done = run_to_end(r.id);

  const auto asked = gets(server, "/kept.bin");
  EXPECT_FALSE(asked.empty());
  for (const auto& g : asked) EXPECT_EQ(g.header("If-Range"), "\"v1\"");
  if (!replaced) {
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/kept.bin"));
    return;
  }
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, std::string(engine::FILE_CHANGED_MESSAGE) + " (ETag \"v1\" before, \"v2\" now)");
  EXPECT_FALSE(fs::exists(r.save_path));
  EXPECT_EQ(part_bytes(r), before);
  expect_only_old_bytes(r, old_seed, "replaced");
}

INSTANTIATE_TEST_SUITE_P(SameOrReplaced, PauseAndRestart, ::testing::Bool());

// A server that names its version on HEAD only: answers that name none are no change, and the
// download completes under the probed version.
TEST_F(ServerVersion, VersionNamedOnlyOnHeadIsNoChange) {
  Route route;
  route.size = 3 * MiB;  // four segments
  route.etag = "\"h1\"";
  route.validators_on_head_only = true;
  server.route("/head-tag.bin", route);
  const auto created = engine::add_download(state, server.url("/head-tag.bin"), std::nullopt, 4);
  ASSERT_TRUE(created) << created.error().full();
  ASSERT_TRUE(wait_idle(60s));

  const auto done = row(created->id);
  EXPECT_EQ(done.status, "completed") << done.error.value_or("");
  EXPECT_EQ(file_sha256(done.save_path), server.expected_sha256("/head-tag.bin"));
  const auto asked = gets(server, "/head-tag.bin");
  EXPECT_EQ(asked.size(), 4u);
  for (const auto& g : asked) EXPECT_EQ(g.header("If-Range"), "\"h1\"");
}

// A row kept without a version (as in stores from before versions were kept) takes the first
// one an answer names, keeps it, and asks for it from then on: a file replaced later is caught.
class RowWithoutVersion : public ServerVersion, public ::testing::WithParamInterface<bool> {};

TEST_P(RowWithoutVersion, TakesTheFirstVersionItSees) {
  const bool replaced = GetParam();
  update_settings([](auto& s) {
    s.retry_count = 1;
    s.retry_delay_ms = 500;  // every first GET is in before the first retry
  });
  Route route;
  route.size = 40000;
  replaced_after_first_gets(route, "\"v1\"", std::nullopt, "\"v2\"", std::nullopt);
  if (!replaced) route.replaced.reset();
  server.route("/old-row.bin", route);
  auto r = add_queued(server.url("/old-row.bin"), route.size, 4, true, "old-row.bin");
  const std::uint64_t old_seed = server.seed_of("/old-row.bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(db::load_download_validator(db_path, r.id).value_or(std::nullopt), "\"v1\"");
  const auto asked = gets(server, "/old-row.bin");
  // The first request knows no version yet; every retry asks for the one first seen.
  ASSERT_EQ(asked.size(), 8u);
  EXPECT_FALSE(asked[0].header("If-Range").has_value());
  for (std::size_t i = 4; i < asked.size(); ++i) EXPECT_EQ(asked[i].header("If-Range"), "\"v1\"");
  if (!replaced) {
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/old-row.bin"));
    return;
  }
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, std::string(engine::FILE_CHANGED_MESSAGE) + " (ETag \"v1\" before, \"v2\" now)");
  EXPECT_FALSE(fs::exists(r.save_path));
  EXPECT_EQ(part_bytes(r), 4 * 4000u);
  expect_only_old_bytes(r, old_seed, "replaced");
}

INSTANTIATE_TEST_SUITE_P(SameOrReplaced, RowWithoutVersion, ::testing::Bool());

// A connection that goes silent mid-body ends its attempt like a dropped one: the retry asks for
// the rest and the download completes, long before the total time limit.
TEST_F(ServerVersion, SilentConnectionIsRetriedFromWhereItStopped) {
  engine::HttpClientOptions options = engine::HttpClientOptions::engine();
  options.stall_timeout = std::chrono::seconds(2);
  build_state(options);
  Route silent;
  silent.size = 100000;
  silent.stall_after = 30000;
  silent.stall_requests = 1;
  server.route("/silent.bin", silent);
  auto r = add_queued(server.url("/silent.bin"), silent.size, 1, true, "silent.bin");

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed") << done.error.value_or("");
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/silent.bin"));
  const auto asked = gets(server, "/silent.bin");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(range_start(asked[0]), 0u);
  EXPECT_EQ(range_start(asked[1]), 30000u);
}

}  // namespace
}  // namespace tvl::test
