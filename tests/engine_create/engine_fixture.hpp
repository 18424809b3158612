/*
 * Sets up a real engine for each test. SetUp creates the download store in a temporary folder and
 * builds settings with a download root inside it, two retries and a 50 ms retry delay. It then
 * creates an HTTP client and a recording app and wires them all into one AppState. Tests drive the
 * engine through `state`, read rows straight from the store, and poll until a status or the active
 * set changes. TearDown stops every run task first; members are then destroyed in reverse order of
 * declaration: state, settings, app, server and finally the folder.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/download_store.hpp"
#include "engine/http_client.hpp"
#include "engine/segments.hpp"
#include "engine/state.hpp"
#include "settings/settings.hpp"
#include "support/http_server.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace tvl::engine::testing {

using namespace std::chrono_literals;

// The real engine over a store in a temporary folder, a loopback server and a recording app.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store must exist before make_app_state opens the same path; a failed init returns from
    // SetUp here, so no state is ever built over a missing database.
    ASSERT_TRUE(db::init_download_store(db_path()).has_value());
    settings::AppSettings s;
    s.download_root = (dir / "root").string();
    s.retry_count = 2;
    s.retry_delay_ms = 50;
    // Settings are shared with the engine, so later replace calls made through update_settings
    // reach it.
    settings_ = std::make_shared<settings::SharedSettings>(s);
    auto client = HttpClient::create(HttpClientOptions::engine());
    // On failure the message shows the client error's full chain.
    ASSERT_TRUE(client.has_value()) << client.error().full();
    app = std::make_shared<test::RecordingApp>();
    state = make_app_state(db_path(), *client, dir / "settings.json", settings_, app);
  }

  void TearDown() override {
    // Run tasks outlive the test body; stop them before their folder and server go away. With
    // the limit at 0 the scheduler starts nothing new meanwhile.
    update_settings([](auto& s) { s.max_active_downloads = 0; });
    // A second pass catches any entry that registered while the first was being cancelled; each
    // pass waits up to 20 s for the active map to empty, then pauses 50 ms.
    for (int round = 0; round < 2; ++round) {
      for (const auto& [id, control] : state.active->entries()) {
        control->cancelled = true;
        // The flag is followed by signal_change on the same control, so a task waiting on it
        // notices the cancel.
        signal_change(*control);
      }
      // EXPECT rather than ASSERT: a stuck task is reported, but teardown still finishes its
      // rounds.
      EXPECT_TRUE(wait_until([&] { return state.active->size() == 0; }, 20s)) << "run tasks did not stop";
      std::this_thread::sleep_for(50ms);
    }
  }

  // Nothing queued is started (the limit 0 is below what the settings file allows).
  void hold_queue() {
    update_settings([](auto& s) { s.max_active_downloads = 0; });
  }

  std::filesystem::path db_path() const { return dir / "tvl.sqlite3"; }
  std::filesystem::path root() const { return dir / "root"; }

  // change edits a copy of the current snapshot and the whole copy is published, so fields it
  // leaves alone keep their current values.
  void update_settings(const auto& change) {
    settings::AppSettings s = settings_->snapshot();
    change(s);
    settings_->replace(s);
  }

  template <class Pred>
  static bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::optional<db::DownloadRecord> row(const std::string& id) const {
    auto r = db::load_download(db_path(), id);
    EXPECT_TRUE(r.has_value());
    // A load error fails the test but returns nullopt, so callers treat it like a missing row.
    return r ? *r : std::nullopt;
  }
  std::vector<db::DownloadRecord> rows() const {
    auto r = db::load_all_downloads(db_path());
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<db::DownloadRecord>{};
  }
  std::string status(const std::string& id) const {
    auto r = row(id);
    // "<no row>" never equals a real status, so wait_for_status keeps polling while the row is
    // absent.
    return r ? r->status : "<no row>";
  }
  bool wait_for_status(const std::string& id, std::string_view wanted,
                       std::chrono::milliseconds timeout = 30s) {
    return wait_until([&] { return status(id) == wanted; }, timeout);
  }
  bool wait_inactive(const std::string& id, std::chrono::milliseconds timeout = 20s) {
    return wait_until([&] { return !state.active->contains(id); }, timeout);
  }

  // Bytes in the download's part files, planned from the record.
  static std::uint64_t part_bytes(const db::DownloadRecord& r) {
    // Sums the part-file bytes against the segment plan made from the row's size, connection count
    // and range support.
    return existing_segment_bytes_async(r.save_path,
                                        plan_segments(r.total_size, r.connections, r.accept_ranges));
  }
  static bool any_part_file(const db::DownloadRecord& r) {
    // Only indexes 0 to connections-1 are checked.
    for (std::size_t i = 0; i < r.connections; ++i)
      if (std::filesystem::exists(segment_part_path(r.save_path, i))) return true;
    return false;
  }

  // A row as the store would hold it, for tests that need a status without a run.
  db::DownloadRecord record(const std::string& id, std::string_view status_word,
                            std::string url = "http://127.0.0.1:9/x") const {
    // Fixed shape: 1000 bytes, one connection, ranges on, saved under root(); nothing is written
    // until the row is passed to stored.
    db::DownloadRecord r;
    r.id = id;
    r.url = std::move(url);
    r.filename = id + ".bin";
    r.save_path = (root() / r.filename).string();
    r.status = std::string(status_word);
    r.total_size = 1000;
    r.connections = 1;
    r.accept_ranges = true;
    r.created_at = r.updated_at = now_rfc3339();
    return r;
  }
  db::DownloadRecord stored(db::DownloadRecord r) const {
    EXPECT_TRUE(db::insert_download(db_path(), r).has_value());
    return r;
  }

  // Declared first, so it is destroyed last, after the server and the engine state.
  test::TempDir dir;
  test::HttpTestServer server;
  std::shared_ptr<test::RecordingApp> app;
  std::shared_ptr<settings::SharedSettings> settings_;
  AppState state;
};

}  // namespace tvl::engine::testing
