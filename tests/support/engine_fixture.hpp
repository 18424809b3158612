#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "db/download_store.hpp"
#include "engine/http_client.hpp"
#include "engine/scheduler.hpp"
#include "engine/segments.hpp"
#include "engine/state.hpp"
#include "settings/settings.hpp"
#include "support/content.hpp"
#include "support/http_server.hpp"
#include "support/poll.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace tvl::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Records when each event was emitted, to judge the progress throttle.
class TimedApp : public RecordingApp {
 public:
  Status emit(std::string_view event, std::string_view json_payload) override {
    {
      std::lock_guard lock(times_mu_);
      times_.emplace_back(std::string(event), Clock::now());
    }
    return RecordingApp::emit(event, json_payload);
  }
  std::vector<Clock::time_point> times_of(std::string_view name) const {
    std::lock_guard lock(times_mu_);
    std::vector<Clock::time_point> out;
    for (const auto& [n, t] : times_)
      if (n == name) out.push_back(t);
    return out;
  }

 private:
  mutable std::mutex times_mu_;
  std::vector<std::pair<std::string, Clock::time_point>> times_;
};

// Settings a suite fixes before the state is made; the rest are the defaults.
struct EngineFixtureOptions {
  std::uint64_t retry_count = settings::AppSettings{}.retry_count;
  std::uint64_t retry_delay_ms = 20;
};
// Two retries, 50 ms apart.
inline const EngineFixtureOptions FEW_RETRIES{.retry_count = 2, .retry_delay_ms = 50};

// The real engine over a store in a temporary folder, a real engine client, the loopback server
// and a recording app.
class EngineFixture : public ::testing::Test {
 protected:
  explicit EngineFixture(EngineFixtureOptions options = {}) : options_(options) {}

  void SetUp() override {
    db_path = dir / "tvl.sqlite3";
    ASSERT_TRUE(db::init_download_store(db_path).has_value());
    settings::AppSettings s = settings::default_app_settings();
    s.download_root = root().string();
    s.retry_count = options_.retry_count;
    s.retry_delay_ms = options_.retry_delay_ms;
    shared_settings = std::make_shared<settings::SharedSettings>(s);
    build_state();
  }

  void TearDown() override {
    if (!state.active) return;
    // Run tasks outlive the test body; stop them before their folder and server go away. With
    // the limit at 0 the scheduler starts nothing new meanwhile, and a task it started just
    // before is cancelled on the next round.
    hold_queue();
    const bool stopped = poll_until(60s, [&] {
      if (idle()) return true;
      for (const auto& [id, control] : state.active->entries()) {
        control->cancelled = true;
        engine::signal_change(*control);
      }
      return false;
    });
    if (!stopped) ADD_FAILURE() << "run tasks did not stop";
  }

  // A fresh state over the same store and settings, as after a restart.
  void build_state(engine::HttpClientOptions options = engine::HttpClientOptions::engine()) {
    app = std::make_shared<TimedApp>();
    auto client = engine::HttpClient::create(options);
    ASSERT_TRUE(client.has_value()) << client.error().full();
    state = engine::make_app_state(db_path, *client, dir / "settings.json", shared_settings, app);
  }

  // The download root of the settings.
  std::filesystem::path root() const { return dir / "downloads"; }

  void update_settings(auto&& change) {
    settings::AppSettings s = settings::settings_snapshot(*shared_settings);
    change(s);
    shared_settings->replace(s);
  }

  // Nothing queued is started (the limit 0 is below what the settings file allows).
  void hold_queue() {
    update_settings([](auto& s) { s.max_active_downloads = 0; });
  }

  // No run task is left, and none still holds a copy of the state.
  bool idle() const { return state.active->size() == 0 && state.active.use_count() == 1; }
  bool wait_idle(std::chrono::milliseconds timeout) {
    return poll_until(
        timeout, [&] { return idle(); }, 2ms);
  }
  bool wait_inactive(const std::string& id, std::chrono::milliseconds timeout = 20s) {
    return poll_until(timeout, [&] { return !state.active->contains(id); });
  }

  // The stored row, which must exist.
  db::DownloadRecord row(const std::string& id) const {
    auto r = db::load_download(db_path, id);
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : db::DownloadRecord{};
  }
  // The stored row, none when there is no such row.
  std::optional<db::DownloadRecord> find_row(const std::string& id) const {
    auto r = db::load_download(db_path, id);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  std::vector<db::DownloadRecord> rows() const {
    auto r = db::load_all_downloads(db_path);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<db::DownloadRecord>{};
  }
  std::string status(const std::string& id) const {
    auto r = find_row(id);
    return r ? r->status : "<no row>";
  }
  bool wait_for_status(const std::string& id, std::string_view wanted,
                       std::chrono::milliseconds timeout = 30s) {
    return poll_until(timeout, [&] { return status(id) == wanted; });
  }

  // A row as the store would hold it, for tests that need a status without a run.
  db::DownloadRecord record(const std::string& id, std::string_view status_word,
                            std::string url = "http://127.0.0.1:9/x") const {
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
    EXPECT_TRUE(db::insert_download(db_path, r).has_value());
    return r;
  }

  db::DownloadRecord add_queued(const std::string& url, std::optional<std::uint64_t> size,
                                std::uint64_t connections, bool ranges, const std::string& name,
                                const std::optional<std::string>& validator = std::nullopt) {
    db::DownloadRecord r;
    r.id = new_uuid_v4();
    r.url = url;
    r.filename = name;
    r.save_path = (root() / name).string();
    r.status = "queued";
    r.total_size = size;
    r.connections = connections;
    r.accept_ranges = ranges;
    r.created_at = now_rfc3339();
    r.updated_at = r.created_at;
    EXPECT_TRUE(db::insert_download(db_path, r, validator));
    return r;
  }

  void start(const std::string& id) { ASSERT_TRUE(engine::start_download_task(state, id)); }

  db::DownloadRecord run_to_end(const std::string& id, std::chrono::milliseconds timeout = 60s) {
    start(id);
    EXPECT_TRUE(wait_idle(timeout));
    return row(id);
  }

  // Sets flags as the control commands do, then wakes the workers.
  void stop_download(const std::string& id, bool pause) {
    ASSERT_TRUE(state.active->with(id, [&](std::shared_ptr<engine::DownloadControl>& c) {
      (pause ? c->paused : c->cancelled) = true;
      engine::signal_change(*c);
    }));
  }

  // Bytes in the download's part files, planned from the record.
  static std::uint64_t part_bytes(const db::DownloadRecord& r) {
    return engine::existing_segment_bytes_async(
        r.save_path, engine::plan_segments(r.total_size, r.connections, r.accept_ranges));
  }
  static bool any_part_file(const db::DownloadRecord& r) {
    for (std::size_t i = 0; i < r.connections; ++i)
      if (std::filesystem::exists(engine::segment_part_path(r.save_path, i))) return true;
    return false;
  }
  static bool wait_part_bytes(const db::DownloadRecord& r, std::uint64_t at_least,
                              std::chrono::milliseconds timeout) {
    return poll_until(
        timeout, [&] { return part_bytes(r) >= at_least; }, 5ms);
  }

  // Statuses announced with download-updated for one download, in order.
  std::vector<std::string> updated_statuses(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : app->events_named("download-updated")) {
      auto j = json::Json::parse(e.payload);
      if (j["id"] == id) out.push_back(j["status"].get<std::string>());
    }
    return out;
  }

  TempDir dir;
  HttpTestServer server;
  std::filesystem::path db_path;
  std::shared_ptr<settings::SharedSettings> shared_settings;
  std::shared_ptr<TimedApp> app;
  engine::AppState state;

 private:
  EngineFixtureOptions options_;
};

// Where a request's range begins.
inline std::uint64_t range_start(const RecordedRequest& r) {
  auto v = r.header("Range");
  EXPECT_TRUE(v && v->starts_with("bytes="));
  return v ? std::stoull(v->substr(6)) : 0;
}

inline std::vector<RecordedRequest> gets(const HttpTestServer& server, std::string_view path) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests_for(path))
    if (r.method == "GET") out.push_back(r);
  return out;
}

}  // namespace tvl::test
