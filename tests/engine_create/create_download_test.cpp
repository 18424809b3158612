/*
 * Tests download creation. add_download and create_download probe the URL on a local test server,
 * choose the file name, category and folder, store a queued row, announce it, and, unless the
 * queue is held, let the scheduler fetch it to completion. The cases cover name shaping for long
 * and dot-leading server names, refusals that must leave no row, event or folder, strict hand-offs
 * that refuse web pages, unique target reservation against stored rows and concurrent creations,
 * and reattaching a fresh signed link to a stopped download so it continues from its kept parts.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/control.hpp"
#include "engine/create_download.hpp"
#include "engine/destinations.hpp"
#include "engine/file_names.hpp"
#include "engine/signed_links.hpp"
#include "support/content.hpp"
#include "support/engine_fixture.hpp"

namespace tvl::engine::testing {
namespace {

using test::EngineFixture;
using namespace std::chrono_literals;

constexpr std::uint64_t MIB = 1024 * 1024;

class CreateDownload : public EngineFixture {
 protected:
  CreateDownload() : EngineFixture(test::FEW_RETRIES) {}

  // Counts the recorded app events that carry the given name.
  std::size_t events(std::string_view name) const { return app->events_named(name).size(); }
};

TEST_F(CreateDownload, AddDownloadQueuesAnnouncesAndCompletesByteForByte) {
  // 3 MiB + 123 bytes (3,145,851) does not split evenly between connections, so the last segment's
  // tail is exercised.
  const std::uint64_t size = 3 * MIB + 123;
  server.serve("/files/data.zip", size);

  auto created = add_download(state, server.url("/files/data.zip"), std::nullopt, 8);
  ASSERT_TRUE(created.has_value()) << created.error().full();
  const db::DownloadRecord& r = *created;
  EXPECT_EQ(r.url, server.url("/files/data.zip"));
  EXPECT_EQ(r.filename, "data.zip");
  EXPECT_EQ(r.category, "Compressed");
  EXPECT_EQ(std::filesystem::path(r.save_path), root() / "Compressed" / "data.zip");
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.total_size, size);
  EXPECT_TRUE(r.accept_ranges);
  EXPECT_EQ(r.connections, 4u);  // 8 asked, capped for a file under 20 MiB
  EXPECT_EQ(r.downloaded, 0u);
  EXPECT_FALSE(r.error.has_value());
  // A newly created row has never been updated, so its two timestamps are equal.
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_EQ(r.id.size(), 36u);

  const auto announced = app->events_named("download-created");
  ASSERT_EQ(announced.size(), 1u);
  // The creation event carries the serialized record exactly as returned.
  EXPECT_EQ(announced[0].payload, db::serialize_download_record(r));

  ASSERT_TRUE(wait_for_status(r.id, "completed")) << status(r.id);
  EXPECT_EQ(test::file_sha256(r.save_path), server.expected_sha256("/files/data.zip"));
  // After completion no part file or temporary file may remain.
  EXPECT_FALSE(any_part_file(r));
  EXPECT_FALSE(std::filesystem::exists(temp_file_path(r.save_path)));
  EXPECT_EQ(find_row(r.id)->downloaded, size);
}

// A server name near the file system's limit is shortened so that the download's part,
// temporary and numbered names fit as well, and it completes under that name.
TEST_F(CreateDownload, LongServerNamesAreShortenedKeepingTheExtension) {
  const std::string long_stem(250, 'n');
  test::Route route;
  route.size = 3 * MIB;
  route.content_disposition = "attachment; filename=\"" + long_stem + ".zip\"";
  server.route("/long", route);
  // The stem is cut to MAX_FILE_NAME_BYTES - 4 so that adding the 4-byte ".zip" gives exactly
  // MAX_FILE_NAME_BYTES. On the second pass the name is taken, and the stem loses 4 more bytes so
  // that the 8-byte " (1).zip" still fits within the same limit.
  const std::string expected_name = long_stem.substr(0, MAX_FILE_NAME_BYTES - 4) + ".zip";
  for (const std::string& name :
       {expected_name, expected_name.substr(0, MAX_FILE_NAME_BYTES - 8) + " (1).zip"}) {
    auto created = add_download(state, server.url("/long"), std::nullopt, 4);
    ASSERT_TRUE(created.has_value()) << created.error().full();
    EXPECT_EQ(created->filename, name);
    EXPECT_EQ(std::filesystem::path(created->save_path).filename(), name);
    ASSERT_TRUE(wait_for_status(created->id, "completed")) << find_row(created->id)->error.value_or("");
    EXPECT_EQ(test::file_sha256(created->save_path), server.expected_sha256("/long"));
  }
}

// A server name that would make a hidden file in the home folder (run at the next login) loses
// its leading dot; the download completes under the visible name.
TEST_F(CreateDownload, ServerNamesNeverMakeHiddenFiles) {
  const std::filesystem::path home = dir / "home";
  std::filesystem::create_directories(home);
  test::Route route;
  route.size = 3 * MIB;
  route.content_disposition = "attachment; filename=\".profile\"";
  // The URL path also starts with a dot, but the name comes from the Content-Disposition header,
  // and it is that name which loses its leading dot.
  server.route("/.xsessionrc", route);
  auto created = add_download(state, server.url("/.xsessionrc"), home.string(), 4);
  ASSERT_TRUE(created.has_value()) << created.error().full();
  EXPECT_EQ(created->filename, "profile");
  EXPECT_EQ(std::filesystem::path(created->save_path), home / "profile");
  ASSERT_TRUE(wait_for_status(created->id, "completed")) << find_row(created->id)->error.value_or("");
  ASSERT_TRUE(wait_inactive(created->id));
  EXPECT_EQ(test::file_sha256((home / "profile").string()), server.expected_sha256("/.xsessionrc"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home))
    names.push_back(e.path().filename().string());
  // A single entry shows that no part file, temporary file or dotted name was left in the home
  // folder.
  EXPECT_EQ(names, std::vector<std::string>{"profile"});
}

TEST_F(CreateDownload, RefusedRequestsWriteNothing) {
  server.serve("/ok.zip", 1000);
  const std::filesystem::path a_file = dir / "plain-file";
  // Because a_file is a regular file, a folder beneath it cannot be created, which gives the last
  // case its error.
  std::ofstream(a_file) << "x";

  struct Case {
    std::string url;
    std::optional<std::string> save_dir;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x.zip", {}, "only HTTP and HTTPS URLs are supported"},
      {"not a url", {}, "invalid URL"},
      {"", {}, "invalid URL"},
      {server.url("/missing.zip"), {}, "server returned HTTP 404 Not Found"},
      // The folder cannot be made where a file stands.
      {server.url("/ok.zip"), (a_file / "sub").string(), "create download directory"},
  };
  for (const Case& c : cases) {
    auto r = add_download(state, c.url, c.save_dir, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().outer(), c.message) << c.url;
  }
  // Even refusals that come after a successful probe must not create the download root.
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(std::filesystem::exists(root()));
}

TEST_F(CreateDownload, StrictHandOffRefusesWebPages) {
  hold_queue();
  struct Case {
    std::string path;
    std::optional<std::string> content_type;
    std::optional<std::string> disposition;
    bool strict;
    bool refused;
  };
  // Under strict mode only a page with no attachment disposition, or a response with no content
  // type at all, is refused; the lenient request accepts the same page.
  const std::vector<Case> cases = {
      {"/html/page", "text/html; charset=utf-8", {}, true, true},
      {"/html-attachment/page", "text/html; charset=utf-8", "attachment", true, false},
      {"/html-lenient/page", "text/html; charset=utf-8", {}, false, false},
      {"/untyped/download", {}, {}, true, true},
      {"/binary/download", "application/octet-stream", {}, true, false},
  };
  for (const Case& c : cases) {
    test::Route route;
    route.size = 1000;
    route.content_type = c.content_type;
    route.content_disposition = c.disposition;
    server.route(c.path, route);

    CreateDownloadRequest request;
    request.url = server.url(c.path);
    request.strict = c.strict;
    // The row count is taken per case because accepted cases add rows within this same test.
    const std::size_t before = rows().size();
    auto r = create_download(state, request);
    if (c.refused) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().outer(), WEB_PAGE_MESSAGE) << c.path;
      EXPECT_EQ(rows().size(), before) << c.path;
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().full();
      EXPECT_EQ(rows().size(), before + 1) << c.path;
    }
  }
}

TEST_F(CreateDownload, HandOffNameFolderHeadersAndConnections) {
  hold_queue();
  test::Route route;
  route.size = 3 * MIB;
  route.content_disposition = "attachment; filename=\"report.pdf\"";
  server.route("/get", route);

  // The browser's copy suffix gives way to the server's name; the chosen folder is created
  // with its parents and the headers are sent with the probe and kept for the workers.
  CreateDownloadRequest request;
  request.url = server.url("/get");
  request.save_dir = (dir / "chosen" / "deep").string();
  request.requested_name = "report (1).pdf";
  request.headers = RequestHeaders{"https://example.test/page", std::nullopt, "a=1"};
  request.connections = 2;
  auto first = create_download(state, request);
  ASSERT_TRUE(first.has_value()) << first.error().full();
  EXPECT_EQ(std::filesystem::path(first->save_path), dir / "chosen" / "deep" / "report.pdf");
  EXPECT_EQ(first->category, "Documents");
  EXPECT_EQ(first->connections, 2u);
  // The headers are stored under the new download's id so that the workers can send them.
  EXPECT_EQ(state.request_headers->get(first->id), request.headers);
  ASSERT_FALSE(server.requests_for("/get").empty());
  EXPECT_EQ(server.requests_for("/get")[0].header("Referer"), "https://example.test/page");
  EXPECT_EQ(server.requests_for("/get")[0].header("Cookie"), "a=1");

  // Empty header values are not kept; without a folder and with sorting off the root is used;
  // without a count the setting is the start value (12, capped at 4 for 3 MiB).
  update_settings([](auto& s) { s.auto_categorize = false; });
  // A save_dir of only whitespace counts as no folder.
  request.save_dir = "   ";
  request.requested_name = "Report.PDF";
  // With every header value empty, nothing is stored for the download.
  request.headers = RequestHeaders{"", "", ""};
  request.connections.reset();
  auto second = create_download(state, request);
  ASSERT_TRUE(second.has_value()) << second.error().full();
  EXPECT_EQ(std::filesystem::path(second->save_path), root() / "Report.PDF");
  EXPECT_EQ(second->filename, "Report.PDF");
  EXPECT_EQ(second->connections, 4u);
  EXPECT_FALSE(state.request_headers->contains(second->id));
}

TEST_F(CreateDownload, TargetsOfStoredRowsAndCreationsInProgressAreNotReused) {
  const std::filesystem::path folder = dir / "targets";
  std::filesystem::create_directories(folder);
  {
    // Each reservation holds its target until it is released, and the optional lets the test
    // release it early by reset.
    const auto reserve = [&](std::string_view name) {
      auto r = reserve_unique_destination(db_path, folder, name);
      EXPECT_TRUE(r.has_value());
      return std::optional<TargetReservation>(std::move(*r));
    };
    auto a = reserve("x.zip");
    // Names collide regardless of case, so "X.ZIP" gets the numbered name while "x.zip" is held.
    auto b = reserve("X.ZIP");
    EXPECT_EQ(a->path(), folder / "x.zip");
    EXPECT_EQ(b->path(), folder / "X (1).ZIP");
    // A creation that failed gives its target back.
    a.reset();
    auto c = reserve("x.zip");
    EXPECT_EQ(c->path(), folder / "x.zip");

    // Once its row is inserted, a target stays held while a creation that may have read the
    // rows before the insert (b) is still picking, and is left to the store after that.
    c->row_inserted();
    c.reset();
    auto d = reserve("x.zip");
    // Both the held name and the name reserved by b (case-insensitively) are taken, so the next
    // free number is 2.
    EXPECT_EQ(d->path(), folder / "x (2).zip");
    b.reset();
    auto e = reserve("x.zip");
    EXPECT_EQ(e->path(), folder / "x.zip");  // no row was really stored for it
  }

  // Queued downloads have nothing on disk yet; their rows still hold their targets.
  hold_queue();
  server.serve("/x.zip", 5000);
  // With the queue held nothing is on disk, yet the second add still avoids the first row's
  // target.
  auto a = add_download(state, server.url("/x.zip"), std::nullopt, std::nullopt);
  auto b = add_download(state, server.url("/x.zip"), std::nullopt, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::filesystem::path(a->save_path).filename(), "x.zip");
  EXPECT_EQ(std::filesystem::path(b->save_path).filename(), "x (1).zip");
  EXPECT_EQ(b->filename, "x (1).zip");

  // Creations running at the same time never share a target.
  constexpr int N = 6;
  std::vector<std::string> paths(N);
  std::barrier start(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = add_download(state, server.url("/x.zip"), std::nullopt, std::nullopt);
      paths[i] = r ? r->save_path : "error: " + r.error().full();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  distinct.insert(a->save_path);
  distinct.insert(b->save_path);
  EXPECT_EQ(distinct.size(), N + 2u);
  for (const auto& p : paths) EXPECT_EQ(p.rfind("error", 0), std::string::npos) << p;
}

// A signed link that stops working ends with the expired-link error and keeps its parts; the
// same file handed over again with a fresh signature continues from them.
TEST_F(CreateDownload, FreshSignedLinkContinuesAnExpiredDownload) {
  // The seed fixes the content, so a later route with the same seed serves the same bytes. Each of
  // the first 4 responses is cut after 200,000 bytes, which leaves some parts on disk but never
  // the whole file.
  const std::uint64_t size = 3 * MIB;
  test::Route expiring;
  expiring.size = size;
  expiring.seed = 77;
  expiring.drop_after = 200'000;
  expiring.drop_requests = 4;
  // Request 1 is the probe's HEAD, 2 to 5 the first segment requests (each cut off); every
  // retry meets the expired signature.
  expiring.status_from = {{6, 403}};
  server.route("/signed/file.bin", expiring);

  const std::string old_link = server.url("/signed/file.bin?X-Amz-Signature=old&X-Amz-Expires=3600");
  // The test relies on the link counting as signed; otherwise no expired-link handling would
  // apply.
  ASSERT_TRUE(is_signed_temporary_url(old_link));
  auto created = add_download(state, old_link, std::nullopt, 4);
  ASSERT_TRUE(created.has_value()) << created.error().full();
  const std::string id = created->id;
  ASSERT_TRUE(wait_for_status(id, "failed")) << status(id);
  ASSERT_TRUE(wait_inactive(id));
  const db::DownloadRecord failed = *find_row(id);
  EXPECT_EQ(failed.error, std::string(EXPIRED_LINK_MESSAGE));
  const std::uint64_t kept = part_bytes(failed);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, size);

  // The old link cannot be resumed, by hand or in bulk.
  auto resumed = resume_download(state, id);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().outer(), EXPIRED_LINK_MESSAGE);
  // Resume All succeeds as a whole while skipping the expired row and leaving its parts as they
  // were.
  ASSERT_TRUE(resume_stopped_downloads(state).has_value());
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(part_bytes(*find_row(id)), kept);

  test::Route fresh_route;
  fresh_route.size = size;
  fresh_route.seed = 77;
  server.route("/signed/file.bin", fresh_route);
  server.clear_requests();
  app->clear();
  const std::string fresh_link = server.url("/signed/file.bin?X-Amz-Signature=new&X-Amz-Expires=3600");
  auto reattached = add_download(state, fresh_link, std::nullopt, std::nullopt);
  ASSERT_TRUE(reattached.has_value()) << reattached.error().full();
  // Reattaching reuses the row: same id and target, the new link, the error cleared, and an update
  // announced rather than a creation.
  EXPECT_EQ(reattached->id, id);
  EXPECT_EQ(reattached->url, fresh_link);
  EXPECT_EQ(reattached->save_path, failed.save_path);
  EXPECT_FALSE(reattached->error.has_value());
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(events("download-created"), 0u);
  EXPECT_GE(events("download-updated"), 1u);

  ASSERT_TRUE(wait_for_status(id, "completed")) << status(id);
  EXPECT_EQ(test::file_sha256(failed.save_path), test::content_sha256(77, size));
  // Only the missing ranges were asked for.
  std::uint64_t requested = 0;
  for (const auto& req : server.requests_for("/signed/file.bin")) {
    if (req.method != "GET") continue;
    const auto range = req.header("Range");
    ASSERT_TRUE(range.has_value());
    std::uint64_t from = 0, to = 0;
    ASSERT_EQ(std::sscanf(range->c_str(), "bytes=%" SCNu64 "-%" SCNu64, &from, &to), 2) << *range;
    requested += to - from + 1;
  }
  EXPECT_EQ(requested, size - kept);
}

TEST_F(CreateDownload, OnlyStoppedSignedDownloadsWithDataAreReattached) {
  hold_queue();
  // By default a case has a signed row of 1000 bytes, a part file on disk and a server that
  // honours ranges.
  struct Case {
    std::string name = "";
    std::string status = "";
    std::optional<std::string> error = std::nullopt;
    bool signed_row = true;
    std::uint64_t row_size = 1000;
    bool parts = true;
    bool server_ranges = true;
    std::string row_file_suffix = "";  // the row's name differs only by a copy number
    std::string row_path = "";         // the row's link names another object
    bool being_moved = false;
    bool reattached = false;
  };
  const std::vector<Case> cases = {
      {.name = "paused", .status = "paused", .reattached = true},
      {.name = "expired", .status = "failed", .error = std::string(EXPIRED_LINK_MESSAGE), .reattached = true},
      {.name = "samekey",
       .status = "paused",
       .row_file_suffix = " (2)",
       .row_path = "/elsewhere/",
       .reattached = true},
      {.name = "otherfile",
       .status = "paused",
       .row_file_suffix = "-v2",
       .row_path = "/elsewhere/",
       .reattached = false},
      {.name = "notfound",
       .status = "failed",
       .error = "server returned HTTP 404 Not Found",
       .reattached = false},
      {.name = "completed", .status = "completed", .reattached = false},
      {.name = "cancelled", .status = "cancelled", .reattached = false},
      {.name = "queued", .status = "queued", .reattached = false},
      {.name = "moving", .status = "paused", .being_moved = true, .reattached = false},
      {.name = "noparts", .status = "paused", .parts = false, .reattached = false},
      {.name = "unsigned", .status = "paused", .signed_row = false, .reattached = false},
      {.name = "othersize", .status = "paused", .row_size = 999, .reattached = false},
      {.name = "noranges", .status = "paused", .server_ranges = false, .reattached = false},
  };
  for (const Case& c : cases) {
    const std::string path = "/s/" + c.name + ".bin";
    test::Route route;
    route.size = 1000;
    // The server neither advertises ranges nor honours them.
    if (!c.server_ranges) {
      route.accept_ranges.reset();
      route.ranges = test::RangeMode::ignored;
    }
    server.route(path, route);

    // An empty row_path gives the row the same link path; otherwise its link names another object
    // under the given folder.
    const std::string row_path = c.row_path.empty() ? path : c.row_path + c.name + ".bin";
    // The old row's query values differ from the new link's, so the two match only as the same
    // signed object.
    db::DownloadRecord old =
        record("old-" + c.name, c.status, server.url(row_path + (c.signed_row ? "?sig=a&expires=1" : "")));
    old.filename = c.name + c.row_file_suffix + ".bin";
    old.save_path = (root() / old.filename).string();
    old.total_size = c.row_size;
    old.error = c.error;
    stored(old);
    if (c.being_moved) state.moving_ids->insert(old.id);
    if (c.parts) {
      std::filesystem::create_directories(root());
      // One 100-byte part gives the row data to continue from.
      std::ofstream(segment_part_path(old.save_path, 0)) << std::string(100, 'p');
    }

    auto r = add_download(state, server.url(path + "?sig=b&expires=2"), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().full();
    // The new link counts as reattached exactly when it returns the old row's id.
    EXPECT_EQ(r->id == old.id, c.reattached) << c.name;
    if (c.reattached) {
      EXPECT_EQ(r->status, "queued") << c.name;
      EXPECT_EQ(r->save_path, old.save_path) << c.name;
    } else {
      // A row passed over must keep its status and its old link.
      EXPECT_EQ(find_row(old.id)->status, c.status) << c.name;
      EXPECT_EQ(find_row(old.id)->url, old.url) << c.name;
    }
  }
}

// Of the rows a fresh link may continue, the one taken is the first the list holds: newest
// created_at by its text, of equal stamps the later stored. Rows passed over for their status,
// size or missing parts do not hide an older one behind them.
TEST_F(CreateDownload, ReattachTakesTheFirstContinuableRowInListOrder) {
  struct Row {
    std::string id;
    std::string status;
    std::string created_at;
    std::uint64_t size = 1000;
    bool parts = true;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;  // stored in this order
    std::optional<std::string> picked;
  };
  // t1 < t2 < t3 in text order; t2 also carries a fractional second.
  const std::string t1 = "2026-03-01T08:00:00+00:00";
  const std::string t2 = "2026-03-01T09:00:00.5+00:00";
  const std::string t3 = "2026-03-01T10:00:00+00:00";
  // The form the start-up reset writes sorts before every T form of the same day.
  const std::string reset_form = "2026-03-01 23:00:00";
  // In "tie", a and b share t2 and b was stored later, so b wins; in "stamp forms", the space form
  // sorts before b's T form, so b wins even though its hour is earlier.
  const std::vector<Case> cases = {
      {"newest", {{"a", "paused", t1}, {"b", "paused", t3}, {"c", "failed", t2}}, "b"},
      {"tie", {{"a", "paused", t2}, {"b", "failed", t2}, {"c", "paused", t1}}, "b"},
      {"completed newer", {{"a", "completed", t3}, {"b", "paused", t1}}, "b"},
      {"cancelled and queued newer", {{"a", "cancelled", t3}, {"b", "queued", t3}, {"c", "failed", t1}}, "c"},
      {"newer without parts", {{"a", "paused", t3, 1000, false}, {"b", "paused", t2}}, "b"},
      {"newer of another size", {{"a", "paused", t3, 999}, {"b", "paused", t1}}, "b"},
      {"stamp forms", {{"a", "paused", reset_form}, {"b", "paused", t1}}, "b"},
      {"none", {{"a", "completed", t3}, {"b", "cancelled", t2}, {"c", "paused", t1, 999}}, std::nullopt},
  };
  const std::string path = "/s/order.bin";
  // The probe is built by hand, and find_reattach_candidate is called directly with it, without
  // any request to the server.
  ProbeResult probe;
  probe.final_url = server.url(path + "?sig=new&expires=2");
  probe.total_size = 1000;
  probe.accept_ranges = true;
  std::filesystem::create_directories(root());
  for (const Case& c : cases) {
    // Rows from earlier cases are deleted so each case sees only its own.
    for (const auto& r : rows()) ASSERT_TRUE(db::delete_download_row(db_path, r.id));
    for (const Row& spec : c.rows) {
      db::DownloadRecord r =
          record(c.name + "-" + spec.id, spec.status, server.url(path + "?sig=a&expires=1"));
      r.created_at = r.updated_at = spec.created_at;
      r.total_size = spec.size;
      // Failed rows carry the expired-link error so they count as continuable.
      if (spec.status == "failed") r.error = std::string(EXPIRED_LINK_MESSAGE);
      stored(r);
      if (spec.parts) std::ofstream(segment_part_path(r.save_path, 0)) << std::string(100, 'p');
    }
    auto found = find_reattach_candidate(state, probe, "order.bin");
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().full();
    // A success holding no record means no row may be continued, which is compared against a case
    // with no pick.
    EXPECT_EQ(*found ? std::optional((*found)->id) : std::nullopt,
              c.picked ? std::optional(c.name + "-" + *c.picked) : std::nullopt)
        << c.name;
  }
}

}  // namespace
}  // namespace tvl::engine::testing
