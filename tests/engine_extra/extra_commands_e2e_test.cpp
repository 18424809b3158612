// Fresh links, the segment map and the speed test through the real program's bridge.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_process.hpp"
#include "db/download_store.hpp"
#include "support/content.hpp"
#include "support/http_server.hpp"
#include "support/poll.hpp"

namespace tvl::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Seed for the generated content. The part files and the server route share it, so kept parts and
// fresh bytes join into one file whose hash content_sha256(SEED, 1000) predicts.
constexpr std::uint64_t SEED = 99;

void write_part(const std::filesystem::path& p, std::uint64_t offset, std::size_t length) {
  // Writes `length` bytes of the content as they appear from `offset`, replacing any existing
  // file.
  std::ofstream(p, std::ios::binary) << content_range(SEED, offset, length);
}

std::string status_of(AppProcess& app, const std::string& id) {
  auto [code, list] = app.invoke("list_downloads");
  // An empty string on a failed list or an absent id, so a poll against "completed" just keeps
  // waiting.
  if (code != 200) return "";
  for (const auto& r : list)
    if (r["id"] == id) return r["status"].get<std::string>();
  return "";
}

TEST(ExtraCommands, SegmentMapThenAFreshLinkThenTheSpeedTest) {
  HttpTestServer server;
  Route fresh;
  fresh.size = 1000;
  fresh.seed = SEED;
  server.route("/fresh.bin", fresh);
  // A proxy address where nothing listens: the speed test's outside peers are never reached.
  std::string dead_proxy;
  std::string dead_port;
  {
    // Scoped so this server stops at the closing brace; only its URL and port survive.
    HttpTestServer gone;
    dead_proxy = gone.url("");
    dead_port = std::to_string(gone.port());
  }

  AppHome home;
  ASSERT_TRUE(db::init_download_store(home.db_path()));
  db::DownloadRecord r;
  r.id = "partial";
  r.url = server.url("/expired.bin");
  r.filename = "file.bin";
  r.save_path = (home.downloads() / "file.bin").string();
  r.status = "paused";
  r.total_size = 1000;
  r.connections = 4;
  r.accept_ranges = true;
  r.created_at = r.updated_at = db::now_rfc3339();
  ASSERT_TRUE(db::insert_download(home.db_path(), r));
  // Part 0 holds all 250 bytes of segment 0 and part 1 holds 10 of segment 1's 250; parts 2 and 3
  // do not exist.
  write_part(r.save_path + ".tvl.part.000", 0, 250);
  write_part(r.save_path + ".tvl.part.001", 250, 10);

  AppProcess app(
      home, {},
      {{"https_proxy", dead_proxy}, {"HTTPS_PROXY", dead_proxy}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  auto [map_code, map] = app.invoke("download_segment_progress", {{"id", "partial"}});
  ASSERT_EQ(map_code, 200) << map;
  // Four connections over 1000 bytes give 250-byte segments: 0-249, 250-499, 500-749 and 750-999.
  // A full part reads "complete" and the others take the row's paused status.
  EXPECT_EQ(json::dump_compact(map),
            R"([{"index":0,"start":0,"end":249,"downloaded":250,"total":250,"status":"complete"},)"
            R"({"index":1,"start":250,"end":499,"downloaded":10,"total":250,"status":"paused"},)"
            R"({"index":2,"start":500,"end":749,"downloaded":0,"total":250,"status":"paused"},)"
            R"({"index":3,"start":750,"end":999,"downloaded":0,"total":250,"status":"paused"}])");
  // An unknown id answers 400 with a message instead of an empty map.
  EXPECT_EQ(app.invoke("download_segment_progress", {{"id", "nope"}}),
            (std::pair<int, Json>{400, {{"error", "download not found"}}}));

  // The FTP link is refused with 400, so the later successful refresh still finds the row paused
  // with its parts.
  EXPECT_EQ(app.invoke("refresh_download_source", {{"id", "partial"}, {"freshUrl", "ftp://127.0.0.1/f"}}),
            (std::pair<int, Json>{400, {{"error", "only HTTP and HTTPS URLs are supported"}}}));
  auto [code, record] =
      app.invoke("refresh_download_source", {{"id", "partial"}, {"freshUrl", server.url("/fresh.bin")}});
  ASSERT_EQ(code, 200) << record;
  EXPECT_EQ(record["id"], "partial");
  EXPECT_EQ(record["url"], server.url("/fresh.bin"));
  // The refreshed row is queued with its error cleared, so the scheduler picks it up and completes
  // it below.
  EXPECT_EQ(record["status"], "queued");
  EXPECT_TRUE(record["error"].is_null());

  poll_until(
      20s, [&] { return status_of(app, "partial") == "completed"; }, 20ms);
  ASSERT_EQ(status_of(app, "partial"), "completed");
  EXPECT_EQ(file_sha256(r.save_path), content_sha256(SEED, 1000));
  // Completion used only the fresh link; the stored old URL was never requested.
  EXPECT_TRUE(server.requests_for("/expired.bin").empty());

  auto [test_code, answer] = app.invoke("network_speed_test");
  ASSERT_EQ(test_code, 400) << answer;
  const std::string text = answer["error"].get<std::string>();
  // The error names both test routes in order, each with its own request failure.
  EXPECT_TRUE(
      text.starts_with("network speed test could not reach a usable test route: Cloudflare: request "
                       "failed ("))
      << text;
  EXPECT_NE(text.find("); Tovrel fallback: request failed ("), std::string::npos) << text;
  // Both went to the proxy from the environment, not out to the hosts.
  EXPECT_NE(text.find(dead_port), std::string::npos) << text;
}

}  // namespace
}  // namespace tvl::test
