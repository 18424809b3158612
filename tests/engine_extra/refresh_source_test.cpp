/*
 * Exercises engine::refresh_download_source, which swaps a stopped download's link for a fresh one
 * and queues it again. Each test builds rows through the fixture and writes part files from SEED,
 * so kept parts and server bytes line up. It then either holds the queue to inspect the refreshed
 * row before any run, or releases it and waits for completion. Checks cover the returned row
 * against the stored one, the single download-updated event, untouched parts and headers, and the
 * ranges fetched afterwards. They also cover refusals that leave row, events and server alone, and
 * how the stored validator carries over.
 */
#include "engine/refresh_source.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "engine/control.hpp"
#include "engine/create_download.hpp"
#include "engine/segment_worker.hpp"
#include "engine/signed_links.hpp"
#include "support/engine_fixture.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t SEED = 4242;
constexpr std::uint64_t SIZE = 1'000'000;

void write_part(const std::string& save_path, std::size_t index, std::uint64_t offset, std::uint64_t length) {
  // Part `index` receives content bytes offset to offset+length-1; the parent folder is created
  // first because the download root may not exist yet.
  const fs::path p = engine::segment_part_path(save_path, index);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content_range(SEED, offset, static_cast<std::size_t>(length));
}

std::vector<std::uint64_t> part_sizes(const db::DownloadRecord& r) {
  // One entry per planned segment, with a missing part counted as 0, so index i lines up with
  // plan[i].
  std::vector<std::uint64_t> out;
  const auto plan = engine::plan_segments(r.total_size, r.connections, r.accept_ranges);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    std::error_code ec;
    const auto n = fs::file_size(engine::segment_part_path(r.save_path, i), ec);
    out.push_back(ec ? 0 : n);
  }
  return out;
}

Route same_content(std::uint64_t size) {
  Route r;
  r.size = size;
  r.seed = SEED;
  return r;
}

class RefreshSource : public EngineFixture {
 protected:
  void hold_queue() {
    // A limit of 0 keeps queued rows from starting, so the refreshed row can be inspected before
    // any run.
    update_settings([](auto& s) { s.max_active_downloads = 0; });
  }
  void release_queue() {
    // Raises the limit to 3 and calls the scheduler directly so queued rows start now.
    update_settings([](auto& s) { s.max_active_downloads = 3; });
    engine::schedule_queued_downloads(state);
  }

  // A stopped download of the shared content with `have` bytes at the start of its first segment.
  db::DownloadRecord stopped(const std::string& name, std::string_view status, std::uint64_t have,
                             std::optional<std::uint64_t> size = SIZE, std::uint64_t connections = 4,
                             const std::optional<std::string>& validator = std::nullopt) {
    // Range support is only claimed when a size is given, so a sizeless row is stored without
    // ranges.
    auto r = add_queued(server.url("/old/" + name), size, connections, size.has_value(), name, validator);
    EXPECT_TRUE(db::set_download_status(db_path, r.id, std::string(status), std::nullopt));
    // The `have` bytes go into part 0 from offset 0; a `have` of 0 writes no part at all.
    if (have > 0) write_part(r.save_path, 0, 0, have);
    return row(r.id);
  }

  std::vector<RecordedRequest> range_gets(std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& g : gets(server, path))
      if (g.header("Range") != "bytes=0-0") out.push_back(g);
    return out;
  }
};

TEST_F(RefreshSource, ExpiredDownloadContinuesFromItsPartsWithTheFreshLink) {
  // The first link serves 100 000 bytes per connection, then runs out.
  Route old_link = same_content(SIZE);
  // Each of the first four requests is cut after 100 000 bytes, and status_from answers 403 from
  // request 5. With the signed query, the run fails with EXPIRED_LINK_MESSAGE.
  old_link.drop_after = 100'000;
  old_link.drop_requests = 4;
  old_link.status_from = {{5, 403}};
  server.route("/old.bin", old_link);
  const std::string signed_query = "?X-Amz-Signature=abc&X-Amz-Expires=3600";
  auto r = add_queued(server.url("/old.bin" + signed_query), SIZE, 4, true, "movie.bin");
  const auto failed = run_to_end(r.id);
  ASSERT_EQ(failed.status, "failed");
  ASSERT_EQ(failed.error, std::string(engine::EXPIRED_LINK_MESSAGE));
  // Part sizes at failure; the refresh must leave them byte for byte as they are.
  const auto kept = part_sizes(failed);
  ASSERT_GT(failed.downloaded, 0u);

  // The pasted link redirects to the object itself; the download's own headers go with the probe.
  const std::string fresh = server.url("/fresh.bin?X-Amz-Signature=new&X-Amz-Expires=3600");
  Route hop;
  hop.redirect_to = fresh;
  server.route("/paste", hop);
  server.route("/fresh.bin", same_content(SIZE));
  // Headers kept for this download; the probe of the pasted link must carry its Cookie.
  const engine::RequestHeaders headers{"https://site.example/page", std::nullopt, "session=1"};
  state.request_headers->insert_or_assign(r.id, headers);
  app->clear();
  hold_queue();

  // Surrounding spaces, tab and newline are trimmed; the redirect is followed and its target
  // becomes the stored URL.
  auto refreshed = engine::refresh_download_source(state, r.id, "  " + server.url("/paste") + "\t\n");
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().full();
  EXPECT_EQ(refreshed->id, r.id);
  EXPECT_EQ(refreshed->url, fresh);
  EXPECT_EQ(refreshed->status, "queued");
  EXPECT_EQ(refreshed->error, std::nullopt);
  EXPECT_EQ(refreshed->speed_bps, 0u);
  EXPECT_EQ(refreshed->save_path, r.save_path);
  EXPECT_EQ(refreshed->filename, r.filename);
  EXPECT_EQ(refreshed->connections, 4u);
  // The returned record matches the row now in the store exactly.
  EXPECT_EQ(*refreshed, row(r.id));
  const auto announced = app->events_named("download-updated");
  ASSERT_EQ(announced.size(), 1u);
  // Exactly one update event, carrying the serialized record, and no create event: the same
  // download is reused.
  EXPECT_EQ(announced[0].payload, db::serialize_download_record(*refreshed));
  EXPECT_TRUE(app->events_named("download-created").empty());
  EXPECT_EQ(part_sizes(*refreshed), kept);
  EXPECT_EQ(state.request_headers->get(r.id), headers);
  const auto probes = server.requests_for("/paste");
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].header("Cookie"), "session=1");

  release_queue();
  ASSERT_TRUE(wait_idle(60s));
  const auto done = row(r.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(file_sha256(done.save_path), content_sha256(SEED, SIZE));

  // Only what was missing was fetched, each range once.
  std::multiset<std::string> asked, missing;
  // Ranges actually requested from the fresh link, kept as a multiset so a repeated range would
  // show.
  for (const auto& g : range_gets("/fresh.bin")) asked.insert(g.header("Range").value_or("none"));
  const auto plan = engine::plan_segments(SIZE, 4, true);
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (kept[i] < *plan[i].end - plan[i].start + 1)
      missing.insert(engine::range_header_value(plan[i], kept[i]));
  EXPECT_EQ(asked, missing);
  // All four segments were cut short by the old link, so each gets exactly one request.
  EXPECT_EQ(asked.size(), 4u);
}

TEST_F(RefreshSource, RowOfUnknownSizeTakesTheFreshSize) {
  // Without a size a download has one connection and one open part.
  auto r = stopped("notes.txt", "paused", 300, std::nullopt, 1);
  server.route("/notes.txt", same_content(1000));
  // The event sink fails every emit, yet the refresh still succeeds.
  app->set_emit_fails(true);  // announcing is best effort
  hold_queue();

  auto refreshed = engine::refresh_download_source(state, r.id, server.url("/notes.txt"));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().full();
  // The size and range support now come from the fresh link's answer.
  EXPECT_EQ(refreshed->total_size, std::uint64_t{1000});
  EXPECT_TRUE(refreshed->accept_ranges);
  EXPECT_EQ(refreshed->status, "queued");

  release_queue();
  ASSERT_TRUE(wait_idle(30s));
  EXPECT_EQ(row(r.id).status, "completed");
  EXPECT_EQ(file_sha256(r.save_path), content_sha256(SEED, 1000));
  const auto asked = range_gets("/notes.txt");
  ASSERT_EQ(asked.size(), 1u);
  // The run resumes at byte 300 and reads through 999, the last byte of the fresh 1000-byte size.
  EXPECT_EQ(asked[0].header("Range"), "bytes=300-999");
}

// One refusal case: a label, a setup returning the id and the link, the expected outer error, and
// whether the server is reached.
struct Refusal {
  std::string name;
  // Makes the situation; gives the id and the link to paste.
  std::function<std::pair<std::string, std::string>()> arrange;
  std::string message;
  bool probes;  // whether the fresh link is asked at all
};

TEST_F(RefreshSource, RefusalsChangeNothing) {
  Route no_ranges = same_content(SIZE);
  // No Accept-Ranges header, and range requests are answered as whole bodies.
  no_ranges.accept_ranges = std::nullopt;
  no_ranges.ranges = RangeMode::ignored;
  server.route("/no-ranges.bin", no_ranges);
  server.route("/longer.bin", same_content(SIZE + 1));
  server.route("/same.bin", same_content(SIZE));
  Route replaced = same_content(SIZE);
  // The stored validator "v1" differs from this ETag, which makes the "other version" case.
  replaced.etag = "\"v2\"";
  server.route("/replaced.bin", replaced);
  Route encoded = same_content(SIZE);
  encoded.extra_headers = {{"Content-Encoding", "gzip"}};
  server.route("/encoded.bin", encoded);

  const std::vector<Refusal> cases = {
      {"run task still registered",
       [this] {
         auto r = stopped("a.bin", "paused", 1000);
         state.active->insert(r.id, std::make_shared<engine::DownloadControl>());
         return std::pair{r.id, server.url("/same.bin")};
       },
       "download workers are still stopping; try again after they stop", false},
      {"being moved",
       [this] {
         auto r = stopped("b.bin", "moving", 1000);
         state.moving_ids->insert(r.id);
         return std::pair{r.id, server.url("/same.bin")};
       },
       std::string(engine::BEING_MOVED_MESSAGE), false},
      {"no row",
       [this] {
         return std::pair{std::string("no-such-id"), server.url("/same.bin")};
       },
       "download not found", false},
      {"completed",
       [this] {
         return std::pair{stopped("c.bin", "completed", 1000).id, server.url("/same.bin")};
       },
       "download is already complete", false},
      {"not a URL",
       [this] {
         return std::pair{stopped("d.bin", "failed", 1000).id, std::string(" x ")};
       },
       "invalid fresh download URL", false},
      {"FTP",
       [this] {
         return std::pair{stopped("e.bin", "failed", 1000).id, std::string("ftp://127.0.0.1/same.bin")};
       },
       "only HTTP and HTTPS URLs are supported", false},
      {"probe fails",
       [this] {
         return std::pair{stopped("f.bin", "paused", 1000).id, server.url("/gone.bin")};
       },
       "server returned HTTP 404 Not Found", true},
      {"no byte ranges",
       [this] {
         return std::pair{stopped("g.bin", "paused", 1000).id, server.url("/no-ranges.bin")};
       },
       std::string(engine::FRESH_LINK_NO_RANGES_MESSAGE), true},
      {"other size",
       [this] {
         return std::pair{stopped("h.bin", "failed", 1000).id, server.url("/longer.bin")};
       },
       "the fresh link is for a different file size: existing download is 1000000 bytes but the new link "
       "reports 1000001 bytes",
       true},
      {"other version",
       [this] {
         return std::pair{stopped("k.bin", "paused", 1000, SIZE, 4, "\"v1\"").id,
                          server.url("/replaced.bin")};
       },
       std::string(engine::OTHER_VERSION_PREFIX) + "ETag \"v1\" before, \"v2\" now)", true},
      {"other coding",
       [this] {
         return std::pair{stopped("m.bin", "paused", 1000).id, server.url("/encoded.bin")};
       },
       std::string(engine::OTHER_VERSION_PREFIX) + "Content-Encoding none before, gzip now)", true},
      {"no part data",
       [this] {
         return std::pair{stopped("i.bin", "cancelled", 0).id, server.url("/same.bin")};
       },
       "no partial segment data was found for this download", true},
  };

  for (const auto& c : cases) {
    // Each case snapshots its row, clears the server log and events, and is refused. Row, events
    // and the active map are then compared, and `probes` tells refusals decided before contacting
    // the link from those decided after.
    SCOPED_TRACE(c.name);
    const auto [id, link] = c.arrange();
    auto before = db::load_download(db_path, id);
    // For "no-such-id" the load succeeds with an empty row, so `before` is nullopt and the
    // comparison still holds.
    ASSERT_TRUE(before.has_value());
    server.clear_requests();
    app->clear();

    auto refused = engine::refresh_download_source(state, id, link);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().outer(), c.message);
    EXPECT_EQ(db::load_download(db_path, id), before);
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(server.requests().empty(), !c.probes);
    // Only the first case registered an active entry; removing the id afterwards keeps later cases
    // starting with none.
    EXPECT_EQ(state.active->size(), c.name == "run task still registered" ? 1u : 0u);
    state.active->remove(id);
  }
}

// The version the parts hold stays the row's: a fresh link of the same version keeps it, one that
// names none leaves it, and a row that had none takes the fresh link's.
TEST_F(RefreshSource, TheRowKeepsTheVersionItsPartsHold) {
  hold_queue();
  Route named = same_content(SIZE);
  named.etag = "\"v1\"";
  server.route("/named.bin", named);
  server.route("/unnamed.bin", same_content(SIZE));
  struct Case {
    std::optional<std::string> stored;
    std::string link;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"\"v1\"", "/named.bin", "\"v1\""},
      {"\"v1\"", "/unnamed.bin", "\"v1\""},
      {std::nullopt, "/named.bin", "\"v1\""},
      {std::nullopt, "/unnamed.bin", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " over " + c.stored.value_or("none"));
    // A distinct name per case keeps rows and part files from colliding.
    auto r = stopped("v" + std::to_string(n++) + ".bin", "paused", 1000, SIZE, 4, c.stored);
    auto refreshed = engine::refresh_download_source(state, r.id, server.url(c.link));
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().full();
    // value_or(nullopt) treats a failed validator load the same as no validator.
    EXPECT_EQ(db::load_download_validator(db_path, r.id).value_or(std::nullopt), c.after);
  }
}

TEST_F(RefreshSource, AnInvalidLinkKeepsTheParserErrorAsCause) {
  auto r = stopped("j.bin", "paused", 1000);
  auto refused = engine::refresh_download_source(state, r.id, "http://");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().outer(), "invalid fresh download URL");
  // The outer message plus the parser's cause give a chain of at least two entries.
  EXPECT_GE(refused.error().chain().size(), 2u);
}

}  // namespace
}  // namespace tvl::test
