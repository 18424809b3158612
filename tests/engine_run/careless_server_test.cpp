#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/create_download.hpp"
#include "engine/segment_worker.hpp"
#include "support/engine_fixture.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;

class CarelessServer : public EngineFixture {
 protected:
  // Creates the download through the probe, as the user would, and runs it to its end.
  db::DownloadRecord add_and_finish(const std::string& path, std::uint64_t connections = 4) {
    auto created = engine::add_download(state, server.url(path), std::nullopt, connections);
    EXPECT_TRUE(created) << (created ? "" : created.error().full());
    if (!created) return {};
    EXPECT_TRUE(wait_idle(60s));
    return row(created->id);
  }
};

// A HEAD that says 0 bytes while a GET sends the file: the GET decides, and the file is whole.
// Only a file that a GET finds empty too ends as an empty file.
TEST_F(CarelessServer, HeadThatSaysZeroBytesIsNotBelieved) {
  struct Case {
    const char* name;
    Route route;
  };
  Route careless;
  careless.size = 300000;
  careless.head_length = 0;
  Route careless_whole = careless;
  careless_whole.ranges = RangeMode::ignored;
  careless_whole.accept_ranges = std::nullopt;
  Route careless_chunked = careless_whole;
  careless_chunked.omit_length = true;
  Route empty;
  empty.size = 0;
  const Case cases[] = {
      {"ranged", careless},
      {"whole", careless_whole},
      {"chunked", careless_chunked},
      {"really-empty", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name + ".bin";
    server.route(path, c.route);
    const auto done = add_and_finish(path);
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(done.downloaded, c.route.size);
    EXPECT_EQ(fs::file_size(done.save_path), c.route.size);
    EXPECT_EQ(file_sha256(done.save_path), server.expected_sha256(path));
    EXPECT_FALSE(gets(server, path).empty());
  }
}

// A .tar.gz that the server stores gzip-encoded and sends with Content-Encoding: the bytes are
// saved as the server sends them, with ranges or without.
TEST_F(CarelessServer, FileStoredEncodedIsSavedAsSent) {
  struct Case {
    const char* name;
    std::string encoding;
    bool ranged;
  };
  const Case cases[] = {
      {"gzip-ranged", "gzip", true},
      {"x-gzip-ranged", "x-gzip", true},
      {"gzip-whole", "gzip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name + ".tar.gz";
    Route route;
    route.size = 3 * 1024 * 1024;  // four segments when ranged
    route.content_type = "application/x-tar";
    route.extra_headers = {{"Content-Encoding", c.encoding}};
    if (!c.ranged) {
      route.ranges = RangeMode::ignored;
      route.accept_ranges = std::nullopt;
    }
    server.route(path, route);
    const auto done = add_and_finish(path);
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(file_sha256(done.save_path), server.expected_sha256(path));
    EXPECT_EQ(db::load_download_encoding(db_path, done.id).value_or(std::nullopt), c.encoding);
    const auto asked = gets(server, path);
    if (c.ranged) {
      EXPECT_EQ(asked.size(), 4u);
      for (const auto& g : asked) EXPECT_TRUE(g.header("Range").has_value());
    } else {
      ASSERT_FALSE(asked.empty());
      EXPECT_FALSE(asked.back().header("Range").has_value());
    }
  }
}

// Answers in another coding than the probe saw are not the stored file's bytes (a coding where
// the probe saw none is refused in run_test); encoded answers longer than their range fail by the
// length rule.
TEST_F(CarelessServer, AnswersInAnotherCodingOrLengthAreRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // what the probe saw
    std::optional<std::string> sent;
    std::uint64_t range_excess;
    std::string error_start;
  };
  const Case cases[] = {
      {"plain-now", "gzip", std::nullopt, 0,
       std::string(engine::FILE_CHANGED_MESSAGE) + " (Content-Encoding gzip before, none now)"},
      {"other-coding", "gzip", "br", 0,
       std::string(engine::FILE_CHANGED_MESSAGE) + " (Content-Encoding gzip before, br now)"},
      {"compressed-per-answer", "gzip", "gzip", 100, std::string(engine::RANGE_BODY_MISMATCH_PREFIX)},
  };
  update_settings([](auto& s) { s.retry_count = 0; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name + ".tar.gz";
    Route route;
    route.size = 40000;
    route.range_excess = c.range_excess;
    if (c.sent) route.extra_headers = {{"Content-Encoding", *c.sent}};
    server.route(path, route);
    db::DownloadRecord r;
    r.id = new_uuid_v4();
    r.url = server.url(path);
    r.filename = path.substr(1);
    r.save_path = (dir / "downloads" / r.filename).string();
    r.status = "queued";
    r.total_size = route.size;
    r.connections = 2;
    r.accept_ranges = true;
    r.created_at = now_rfc3339();
    r.updated_at = r.created_at;
    ASSERT_TRUE(db::insert_download(db_path, r, std::nullopt, c.stored));

    const auto done = run_to_end(r.id);
    EXPECT_EQ(done.status, "failed");
    EXPECT_TRUE(done.error && done.error->starts_with(c.error_start)) << done.error.value_or("");
    EXPECT_FALSE(fs::exists(r.save_path));
    EXPECT_EQ(part_bytes(r), 0u);
  }
}

// The client's total limit (cut short here) ends no transfer that is still receiving: a slow
// server's file without ranges, whose retry would start from byte 0, still finishes in one GET.
TEST_F(CarelessServer, LongTransferWithoutRangesOutlastsTheTotalLimit) {
  engine::HttpClientOptions options = engine::HttpClientOptions::engine();
  options.total_timeout = 1s;
  options.stall_timeout = 5s;
  build_state(options);
  update_settings([](auto& s) { s.retry_count = 0; });
  Route slow;
  slow.size = 600 * 1024;
  slow.rate_limit_bps = 256 * 1024;
  slow.ranges = RangeMode::ignored;
  slow.accept_ranges = std::nullopt;
  server.route("/slow.bin", slow);
  auto r = add_queued(server.url("/slow.bin"), slow.size, 1, false, "slow.bin");

  const auto started = Clock::now();
  const auto done = run_to_end(r.id);
  EXPECT_GT(Clock::now() - started, 1500ms);  // the transfer did outlast the limit
  EXPECT_EQ(done.status, "completed") << done.error.value_or("");
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/slow.bin"));
  EXPECT_EQ(gets(server, "/slow.bin").size(), 1u);
}

}  // namespace
}  // namespace tvl::test
