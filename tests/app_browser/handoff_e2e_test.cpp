// Browser hand-offs end to end: the real native host, driven as a browser drives it, and the real
// application on the bridge shell, with downloads from the loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_browser/browser_session.hpp"
#include "support/content.hpp"
#include "support/http_server.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Each test gets a fresh home, loopback server and running application, with the event stream
// opened before the test body so no event is missed.
class HandoffE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<AppProcess>(home);
    // The stream needs the port and token of a ready application; an assertion failing in SetUp
    // skips the test body.
    ASSERT_TRUE(app->wait_ready()) << app->stderr_text();
    events = std::make_unique<EventStream>(*app);
  }
  void TearDown() override {
    // The stream is closed first, so its reader stops while the application is still up to answer.
    events.reset();
    // The stderr check comes before the application is destroyed, while its text is still at hand.
    if (app) expect_no_sanitizer_report(app->stderr_text());
    app.reset();
  }

  fs::path download_root() const { return home.downloads() / "TovDownloadManager"; }

  Json take(const std::string& command) {
    // A code other than 200 is recorded as a failure, but the answer is still returned so the
    // caller's own checks report it.
    auto [code, answer] = app->invoke(command);
    EXPECT_EQ(code, 200) << answer;
    return answer;
  }

  // Returns empty both when the listing fails and when the id is absent.
  std::optional<Json> record(const std::string& id) {
    auto [code, list] = app->invoke("list_downloads");
    if (code != 200) return std::nullopt;
    for (const auto& r : list)
      if (r["id"] == id) return r;
    return std::nullopt;
  }

  // Hides the main window as closing it to the tray does.
  void hide_window() {
    ASSERT_EQ(app->post("/shell/close-request"), 200);
    ASSERT_EQ(app->window()["visible"], false);
  }

  AppHome home;
  HttpTestServer server;
  std::unique_ptr<AppProcess> app;
  std::unique_ptr<EventStream> events;
};

TEST_F(HandoffE2E, ABrowserDownloadIsTakenOverAndCompletes) {
  const std::string path = "/files/archive.zip";
  Route route;
  route.size = 3 * 1024 * 1024 + 17;
  route.content_type = "application/zip";
  server.route(path, route);
  // With the window hidden, the later check shows that the hand-off itself brought it back.
  hide_window();

  // A host with no application beside it starts nothing, so what shows the window is the receiver.
  NativeHost host(home, lone_host(home));
  host.send({{"type", "add_download"},
             {"url", server.url(path)},
             {"filename", "archive.zip"},
             {"referrer", "https://shop.test/item"},
             {"browser_id", "chrome"},
             {"extension_id", "ockpebnjfmhadgliockpebnjfmhadgli"},
             {"extension_version", "1.0.0"},
             {"source", "tvl-extension:chrome:1"}});
  Json reply = host.reply();
  ASSERT_TRUE(reply.is_object()) << reply;
  ASSERT_TRUE(reply["download_id"].is_string()) << reply;
  const std::string id = reply["download_id"];
  // The whole reply is compared: launched is false because the lone host starts nothing, and
  // total_size is the route's exact size.
  EXPECT_EQ(reply, (Json{{"download_id", id},
                         {"filename", "archive.zip"},
                         {"launched", false},
                         {"ok", true},
                         {"total_size", route.size}}));

  auto ready = events->wait_for("browser-download-ready", 5s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->data["id"], id);
  EXPECT_EQ(ready->data["filename"], "archive.zip");
  EXPECT_TRUE(poll_until(10s, [&] {
    return app->window() == Json{{"visible", true},
                                 {"minimized", false},
                                 {"focused", true},
                                 {"title", "Tovrel Download Manager"}};
  })) << app->window();
  // A pending download is handed out only once; a second take gives null, and no error is waiting.
  EXPECT_EQ(take("take_pending_browser_download"), id);
  EXPECT_EQ(take("take_pending_browser_download"), nullptr);
  EXPECT_EQ(take("take_pending_browser_error"), nullptr);

  ASSERT_TRUE(poll_until(60s, [&] { return record(id).value_or(Json())["status"] == "completed"; }))
      << record(id).value_or(Json());
  // A .zip served as application/zip lands in the Compressed category folder under the download
  // root.
  const fs::path saved = download_root() / "Compressed" / "archive.zip";
  EXPECT_EQ((*record(id))["save_path"], saved.string());
  // Equal hashes show the saved bytes match what the server sent.
  EXPECT_EQ(file_sha256(saved.string()), server.expected_sha256(path));
  // The browser's page went with the requests.
  auto requests = server.requests_for(path);
  ASSERT_FALSE(requests.empty());
  // The last request carries the browser's referrer as its Referer header.
  EXPECT_EQ(requests.back().header("Referer"), "https://shop.test/item");
  EXPECT_EQ(host.finish(), 0);
  // The host wrote nothing to standard error during the whole exchange.
  EXPECT_EQ(host.stderr_text(), "");
}

TEST_F(HandoffE2E, AStrictHandOffOfAWebPageFallsBackToTheBrowser) {
  Route page;
  page.size = 2048;
  page.content_type = "text/html; charset=utf-8";
  server.route("/article", page);
  hide_window();

  // The host in the application's folder starts it; the running instance takes that start over.
  NativeHost host(home, built_host());
  host.send({{"type", "add_download"}, {"url", server.url("/article")}, {"strict_download", true}});
  // An HTML answer to a strict hand-off is refused with fallback_to_browser. Launched is true
  // because this host started the application, which handed over to the running one.
  EXPECT_EQ(host.reply(), (Json{{"error", "the clicked URL resolved to a web page, not a downloadable file"},
                                {"fallback_to_browser", true},
                                {"launched", true},
                                {"ok", false}}));
  // The refusal is left to the browser: nothing is queued, no error event goes out and no record
  // exists.
  EXPECT_EQ(take("take_pending_browser_error"), nullptr);
  EXPECT_EQ(take("take_pending_browser_download"), nullptr);
  EXPECT_TRUE(events->named("browser-download-error").empty());
  EXPECT_EQ(app->invoke("list_downloads").second, Json::array());
  EXPECT_EQ(host.finish(), 0);
  // The started copy must end on its own; the first instance keeps running.
  EXPECT_TRUE(launched_apps_ended(home, 10s));
  EXPECT_TRUE(app->running());
}

TEST_F(HandoffE2E, AChunkedBrowserFileIsImportedAsCompleted) {
  const std::string data = content_range(11, 0, 1'200'000);
  NativeHost host(home, lone_host(home));
  const std::string transfer = "blob-e2e-1";
  host.send({{"type", "blob_begin"},
             {"transfer_id", transfer},
             {"filename", "chart.png"},
             {"content_type", "image/png"},
             {"size", data.size()},
             {"source_url", "blob:https://charts.test/42"}});
  ASSERT_EQ(host.reply()["ok"], true);
  // Chunks start at offsets 0 and 600,000; substr clamps the last chunk to the data's end.
  for (std::size_t offset = 0; offset < data.size(); offset += 600'000) {
    host.send({{"type", "blob_chunk"},
               {"transfer_id", transfer},
               {"data_base64", base64(std::string_view(data).substr(offset, 600'000))}});
    ASSERT_EQ(host.reply()["ok"], true);
  }
  // blob_end ends the transfer; its reply has the same shape as an add_download reply.
  host.send({{"type", "blob_end"}, {"transfer_id", transfer}, {"source", "tvl-extension:chrome:1"}});
  Json reply = host.reply();
  ASSERT_TRUE(reply["download_id"].is_string()) << reply;
  const std::string id = reply["download_id"];
  EXPECT_EQ(reply, (Json{{"download_id", id},
                         {"filename", "chart.png"},
                         {"launched", false},
                         {"ok", true},
                         {"total_size", data.size()}}));

  // A .png named file is placed in the Images folder.
  const fs::path saved = download_root() / "Images" / "chart.png";
  EXPECT_EQ(file_sha256(saved.string()), sha256_hex(data));
  auto r = record(id);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "completed");
  EXPECT_EQ((*r)["category"], "Images");
  // The record keeps the blob source URL as its url.
  EXPECT_EQ((*r)["url"], "blob:https://charts.test/42");
  EXPECT_EQ((*r)["save_path"], saved.string());
  EXPECT_EQ((*r)["downloaded"], data.size());
  EXPECT_TRUE(events->wait_for("download-created", 5s));
  auto ready = events->wait_for("browser-download-ready", 5s);
  ASSERT_TRUE(ready);
  // The ready event carries the complete download record.
  EXPECT_EQ(ready->data, *r);
  // After the import, the part file is gone from browser-transfers.
  EXPECT_FALSE(fs::exists(home.data_dir() / "browser-transfers" / (transfer + ".part")));
  EXPECT_EQ(take("take_pending_browser_download"), id);
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(HandoffE2E, AnImportOfAFileOutsideTheTransfersFolderIsRefused) {
  const fs::path secret = home.home() / "Documents" / "tax.part";
  write_text(secret, "private");
  // A request as any writer of the inbox could leave it.
  const fs::path request = home.data_dir() / "inbox" / "0d7a3c0e-3f7b-4d5e-9a55-3c1f1a0b2c4d.json";
  write_text(request,
             json::dump_compact(Json{
                 {"type", "import_browser_file"}, {"temp_path", secret.string()}, {"filename", "tax.zip"}}));
  const fs::path result = home.data_dir() / "inbox-results" / request.filename();
  ASSERT_TRUE(poll_until(10s, [&] { return fs::exists(result); })) << "no result";
  // The refusal reads as a missing file, and the result is written with two-space indent and
  // sorted keys.
  EXPECT_EQ(read_text(result),
            "{\n  \"error\": \"browser-transferred file is no longer available\",\n  \"ok\": false\n}");
  // The request file is removed once handled, and the file it names is left unchanged.
  EXPECT_TRUE(poll_until(10s, [&] { return !fs::exists(request); }));
  EXPECT_EQ(read_text(secret), "private");
  EXPECT_EQ(app->invoke("list_downloads").second, Json::array());
  auto error = events->wait_for("browser-download-error", 5s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->data, "browser-transferred file is no longer available");
  // The error is kept both as an event and as a pending error, which is handed out once.
  EXPECT_EQ(take("take_pending_browser_error"), "browser-transferred file is no longer available");
  EXPECT_EQ(take("take_pending_browser_error"), nullptr);
}

}  // namespace
}  // namespace tvl::test
