#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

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
  std::uint64_t connections = 4;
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
  auto r = add_queued(server.url(path), route.size, c.connections, true, "versioned.bin", c.stored);
  const std::uint64_t old_seed = server.seed_of(path);
  if (c.parts_before) {
    const auto plan = engine::plan_segments(r.total_size, r.connections, true);
    for (std::size_t i = 0; i < plan.size(); ++i)
      write_text(engine::segment_part_path(r.save_path, i), content_range(old_seed, plan[i].start, 4000));
  }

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

// A server that names its version on HEAD only and answers ranges whatever If-Range says; the
// file is replaced by one of the same size while the download is paused.
std::function<void(Route&, HttpTestServer&, const std::string&)> replaced_naming_on_head_only(
    std::optional<std::string> etag, std::optional<std::string> date, std::optional<std::string> new_etag,
    std::optional<std::string> new_date) {
  return [=](Route& r, HttpTestServer&, const std::string&) {
    r.etag = etag;
    r.last_modified = date;
    r.validators_on_head_only = true;
    r.if_range_ignored = true;
    r.replaced = Replacement{.seed = OTHER_SEED, .etag = new_etag, .last_modified = new_date};
  };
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
        // Only the HEAD the resumed run sends first can tell.
        ChangedFileCase{"tag-on-head-only-replaced-while-paused", "\"v1\"",
                        replaced_naming_on_head_only("\"v1\"", std::nullopt, "\"v2\"", std::nullopt),
                        4 * 4000, true},
        ChangedFileCase{"tag-on-head-only-replaced-while-paused-one-connection", "\"v1\"",
                        replaced_naming_on_head_only("\"v1\"", std::nullopt, "\"v2\"", std::nullopt), 4000,
                        true, 1},
        ChangedFileCase{"weak-tag-on-head-only-replaced-while-paused", "W/\"v1\"",
                        replaced_naming_on_head_only("W/\"v1\"", std::nullopt, "W/\"v2\"", std::nullopt),
                        4 * 4000, true},
        ChangedFileCase{"date-on-head-only-replaced-while-paused", DATE_BEFORE,
                        replaced_naming_on_head_only(std::nullopt, DATE_BEFORE, std::nullopt, DATE_NOW),
                        4 * 4000, true},
        // Ranges that name no total: only the HEAD tells the size.
        ChangedFileCase{"size-on-head-only-changed-while-paused", "\"v1\"",
                        [](Route& r, HttpTestServer&, const std::string&) {
                          r.etag = "\"v1\"";
                          r.validators_on_head_only = true;
                          r.if_range_ignored = true;
                          r.unknown_total = true;
                          r.head_length = 50000;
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

struct RestartCase {
  std::string name;
  std::optional<Replacement> replaced;  // what the server holds after the restart
  bool if_range_ignored = false;
  std::optional<std::string> error;  // none: the download completes
  bool validators_on_head_only = false;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << c.name;
}

// The version the probe saw is the row's and survives a pause and a restart: a resume of the
// same file continues under it, one of a file replaced meanwhile fails without touching the parts
// and without a byte of the new file asked for, also when the new file drops its tag and only
// its date tells.
class PauseAndRestart : public ServerVersion, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(PauseAndRestart, ResumeAsksForTheProbedVersion) {
  const auto& c = GetParam();
  Route slow;
  slow.size = 4 * MiB;
  slow.rate_limit_bps = 256 * 1024;
  slow.etag = "\"v1\"";
  slow.last_modified = DATE_BEFORE;
  slow.validators_on_head_only = c.validators_on_head_only;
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
  slow.replaced = c.replaced;
  slow.if_range_ignored = c.if_range_ignored;
  server.route("/kept.bin", slow);
  ASSERT_TRUE(db::set_download_status(db_path, r.id, "queued", std::nullopt));
  const auto done = run_to_end(r.id);

  const auto asked = server.requests_for("/kept.bin");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().method, "HEAD");
  if (!c.error) {
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/kept.bin"));
    const auto ranged = gets(server, "/kept.bin");
    EXPECT_EQ(ranged.size(), asked.size() - 1);
    for (const auto& g : ranged) EXPECT_EQ(g.header("If-Range"), "\"v1\"");
    return;
  }
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, c.error);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(fs::exists(r.save_path));
  EXPECT_EQ(part_bytes(r), before);
  expect_only_old_bytes(r, old_seed, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    SameOrReplaced, PauseAndRestart,
    ::testing::Values(
        RestartCase{"same", std::nullopt, false, std::nullopt},
        RestartCase{"replaced", Replacement{.seed = OTHER_SEED, .etag = "\"v2\"", .last_modified = DATE_NOW},
                    false, std::string(engine::FILE_CHANGED_MESSAGE) + " (ETag \"v1\" before, \"v2\" now)"},
        RestartCase{"replaced_without_a_tag",
                    Replacement{.seed = OTHER_SEED, .etag = std::nullopt, .last_modified = DATE_NOW}, true,
                    std::string(engine::FILE_CHANGED_MESSAGE) + " (Last-Modified " + DATE_BEFORE +
                        " before, " + DATE_NOW + " now)"},
        // The version is named on HEAD only, and ranges are answered whatever If-Range says.
        RestartCase{"replaced_naming_its_version_on_head_only",
                    Replacement{.seed = OTHER_SEED, .etag = "\"v2\"", .last_modified = DATE_BEFORE}, true,
                    std::string(engine::FILE_CHANGED_MESSAGE) + " (ETag \"v1\" before, \"v2\" now)", true}),
    [](const auto& info) { return info.param.name; });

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

// A HEAD that fails or tells nothing is no change: the resumed run asks for the missing ranges
// as it would have, and the file comes out whole.
TEST_F(ServerVersion, HeadThatTellsNothingIsNoChange) {
  struct Case {
    const char* name;
    std::function<void(Route&)> setup;
    std::string query;
    std::size_t most_heads = 1;  // the client may send a dropped HEAD again on a new connection
  };
  const Case cases[] = {
      {"error-status",
       [](Route& r) {
         r.status_from = {{1, 500}, {2, 0}};
       },
       ""},
      // Links signed for GET alone are refused on HEAD.
      {"signed-link-refused",
       [](Route& r) {
         r.status_from = {{1, 403}, {2, 0}};
       },
       "?X-Amz-Signature=abc&X-Amz-Expires=3600"},
      {"head-not-allowed", [](Route& r) { r.head_allowed = false; }, ""},
      {"connection-dropped", [](Route& r) { r.head_dropped = true; }, "", 2},
      {"no-length", [](Route& r) { r.omit_length = true; }, ""},
      {"length-zero", [](Route& r) { r.head_length = 0; }, ""},
      {"no-validator",
       [](Route& r) {
         r.etag.reset();
         r.if_range_ignored = true;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name + ".bin";
    Route route;
    route.size = 40000;
    route.etag = "\"v1\"";
    c.setup(route);
    server.route(path, route);
    auto r = add_queued(server.url(path + c.query), route.size, 4, true, path.substr(1), "\"v1\"");
    const auto plan = engine::plan_segments(r.total_size, r.connections, true);
    std::multiset<std::uint64_t> missing;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      write_text(engine::segment_part_path(r.save_path, i),
                 content_range(server.seed_of(path), plan[i].start, 4000));
      missing.insert(plan[i].start + 4000);
    }

    const auto done = run_to_end(r.id);
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256(path));
    // The HEAD comes first and asks for no range; then one GET for each missing range.
    const auto asked = server.requests_for(path);
    const auto ranged = gets(server, path);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().method, "HEAD");
    for (std::size_t i = 0; i < asked.size() - ranged.size(); ++i) {
      EXPECT_EQ(asked[i].method, "HEAD");
      EXPECT_FALSE(asked[i].header("Range").has_value());
    }
    EXPECT_LE(asked.size() - ranged.size(), c.most_heads);
    std::multiset<std::uint64_t> starts;
    for (const auto& g : ranged) starts.insert(range_start(g));
    EXPECT_EQ(starts, missing);
  }
}

// Parts that are all there need nothing from the server, not even the question whether its file
// is still the same.
TEST_F(ServerVersion, CompletePartsAskNothing) {
  Route route;
  route.size = 40000;
  route.etag = "\"v1\"";
  route.replaced = Replacement{.seed = OTHER_SEED, .etag = "\"v2\"", .last_modified = std::nullopt};
  server.route("/whole.bin", route);
  auto r = add_queued(server.url("/whole.bin"), route.size, 4, true, "whole.bin", "\"v1\"");
  const auto plan = engine::plan_segments(r.total_size, r.connections, true);
  for (std::size_t i = 0; i < plan.size(); ++i)
    write_text(engine::segment_part_path(r.save_path, i),
               content_range(server.seed_of("/whole.bin"), plan[i].start, *plan[i].end - plan[i].start + 1));

  const auto done = run_to_end(r.id);
  EXPECT_EQ(done.status, "completed") << done.error.value_or("");
  EXPECT_EQ(file_sha256(r.save_path), content_sha256(server.seed_of("/whole.bin"), route.size));
  EXPECT_TRUE(server.requests().empty());
}

// A pause while the server takes its time over the HEAD ends the run at once, parts untouched.
TEST_F(ServerVersion, PauseDuringTheHeadTakesEffectAtOnce) {
  Route route;
  route.size = 40000;
  route.etag = "\"v1\"";
  route.head_delay = 20s;
  server.route("/slow-head.bin", route);
  auto r = add_queued(server.url("/slow-head.bin"), route.size, 1, true, "slow-head.bin", "\"v1\"");
  write_text(engine::segment_part_path(r.save_path, 0),
             content_range(server.seed_of("/slow-head.bin"), 0, 4000));

  start(r.id);
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  const auto stopped = Clock::now();
  stop_download(r.id, true);
  ASSERT_TRUE(wait_idle(10s));
  EXPECT_LT(Clock::now() - stopped, 2s);

  const auto done = row(r.id);
  EXPECT_EQ(done.status, "paused");
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.downloaded, 4000u);
  const auto asked = server.requests_for("/slow-head.bin");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.front().method, "HEAD");
}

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
