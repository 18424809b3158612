#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fstream>
#include <thread>

#include "support/engine_fixture.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;

class Scheduler : public EngineFixture {
 protected:
  // Largest number of run tasks seen at once while it runs. It holds no copy of the map's
  // handle, so that wait_idle can tell when the last task has let go of the state.
  class ActiveSampler {
   public:
    explicit ActiveSampler(const engine::AppState& state)
        : thread_([this, active = state.active.get()](std::stop_token stop) {
            while (!stop.stop_requested()) {
              const std::size_t n = active->size();
              std::size_t seen = max_.load();
              while (n > seen && !max_.compare_exchange_weak(seen, n)) {
              }
              std::this_thread::sleep_for(1ms);
            }
          }) {}
    std::size_t max() const { return max_.load(); }

   private:
    std::atomic<std::size_t> max_{0};
    std::jthread thread_;
  };

  bool wait_status(const std::string& id, const std::string& status, std::chrono::milliseconds timeout) {
    return poll_until(
        timeout, [&] { return row(id).status == status; }, 5ms);
  }

  // `count` queued downloads of one connection, each served slowly from its own path.
  std::vector<db::DownloadRecord> queue_slow(const std::string& stem, int count, std::uint64_t size,
                                             std::uint64_t rate_bps) {
    std::vector<db::DownloadRecord> rows;
    for (int i = 0; i < count; ++i) {
      const std::string name = stem + std::to_string(i) + ".bin";
      Route slow;
      slow.size = size;
      slow.rate_limit_bps = rate_bps;
      server.route("/" + name, slow);
      rows.push_back(add_queued(server.url("/" + name), size, 1, true, name));
    }
    return rows;
  }

  // Scheduler passes started at the same moment on threads of their own; returns when all ended.
  void run_passes_at_once(int passes) {
    std::barrier sync(passes);
    std::vector<std::jthread> threads;
    for (int i = 0; i < passes; ++i)
      threads.emplace_back([&] {
        sync.arrive_and_wait();
        engine::schedule_queued_downloads(state);
      });
  }

  void write_complete_parts(const db::DownloadRecord& r, std::uint64_t seed) {
    const auto plan = engine::plan_segments(r.total_size, r.connections, r.accept_ranges);
    fs::create_directories(fs::path(r.save_path).parent_path());
    for (std::size_t i = 0; i < plan.size(); ++i)
      std::ofstream(engine::segment_part_path(r.save_path, i), std::ios::binary)
          << content_range(seed, plan[i].start, *plan[i].end - plan[i].start + 1);
  }
};

TEST_F(Scheduler, StartsOldestFirstAndNeverMoreThanTheLimit) {
  update_settings([](auto& s) { s.max_active_downloads = 2; });
  const auto rows = queue_slow("q", 5, 256 * 1024, 512 * 1024);

  ActiveSampler sampler(state);
  engine::schedule_queued_downloads(state);
  ASSERT_TRUE(wait_idle(30s));
  EXPECT_EQ(sampler.max(), 2u);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(row(rows[i].id).status, "completed") << i;
    EXPECT_EQ(file_sha256(rows[i].save_path), server.expected_sha256("/q" + std::to_string(i) + ".bin"));
  }
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  std::set<std::string> first_two{requests[0].path, requests[1].path};
  EXPECT_EQ(first_two, (std::set<std::string>{"/q0.bin", "/q1.bin"}));
}

TEST_F(Scheduler, CompletePartsStartPastTheLimitUnlessSomethingIsFinalizing) {
  update_settings([](auto& s) { s.max_active_downloads = 1; });
  Route slow;
  slow.size = 4 * 1024 * 1024;
  slow.rate_limit_bps = 256 * 1024;
  server.route("/long.bin", slow);
  auto running = add_queued(server.url("/long.bin"), slow.size, 1, true, "long.bin");
  engine::schedule_queued_downloads(state);
  ASSERT_TRUE(wait_status(running.id, "downloading", 10s));

  server.serve("/waiting.bin", 300000);
  auto waiting = add_queued(server.url("/waiting.bin"), 300000, 2, true, "waiting.bin");
  server.serve("/ready.bin", 500000);
  auto ready = add_queued(server.url("/ready.bin"), 500000, 3, true, "ready.bin");
  write_complete_parts(ready, server.seed_of("/ready.bin"));

  // A finalizing row closes the gate even without a run task.
  auto other = add_queued("http://127.0.0.1:1/other.bin", 10, 1, true, "other.bin");
  ASSERT_TRUE(db::set_download_status(db_path, other.id, "finalizing", std::nullopt));
  engine::schedule_queued_downloads(state);
  EXPECT_EQ(state.active->size(), 1u);
  EXPECT_EQ(row(ready.id).status, "queued");

  ASSERT_TRUE(db::set_download_status(db_path, other.id, "failed", std::nullopt));
  engine::schedule_queued_downloads(state);
  ASSERT_TRUE(wait_status(ready.id, "completed", 20s));
  EXPECT_TRUE(state.active->contains(running.id));
  EXPECT_EQ(row(waiting.id).status, "queued");
  EXPECT_EQ(file_sha256(ready.save_path), server.expected_sha256("/ready.bin"));
  EXPECT_TRUE(gets(server, "/ready.bin").empty());

  // The place of the long download goes to the one that waited.
  stop_download(running.id, false);
  ASSERT_TRUE(wait_idle(20s));
  EXPECT_EQ(row(running.id).status, "cancelled");
  EXPECT_EQ(row(waiting.id).status, "completed");
  EXPECT_EQ(file_sha256(waiting.save_path), server.expected_sha256("/waiting.bin"));
}

// A row left finalizing without a run task closes the gate, but a ready download still takes a
// free place under the limit like any queued one, while no run assembles.
TEST_F(Scheduler, StaleFinalizingRowDoesNotHoldUpReadyDownloadsUnderTheLimit) {
  server.serve("/after-stale.bin", 300000);
  auto ready = add_queued(server.url("/after-stale.bin"), 300000, 3, true, "after-stale.bin");
  write_complete_parts(ready, server.seed_of("/after-stale.bin"));
  auto stale = add_queued("http://127.0.0.1:1/stale.bin", 10, 1, true, "stale.bin");
  ASSERT_TRUE(db::set_download_status(db_path, stale.id, "finalizing", std::nullopt));

  engine::schedule_queued_downloads(state);
  ASSERT_TRUE(wait_status(ready.id, "completed", 20s)) << row(ready.id).status;
  EXPECT_EQ(file_sha256(ready.save_path), server.expected_sha256("/after-stale.bin"));
  EXPECT_TRUE(gets(server, "/after-stale.bin").empty());
  EXPECT_EQ(row(stale.id).status, "finalizing");
}

TEST_F(Scheduler, PassesRunningAtOnceStartOneRunTaskPerDownload) {
  Route route;
  route.size = 2 * 1024 * 1024;
  route.rate_limit_bps = 2 * 1024 * 1024;
  server.route("/once.bin", route);
  auto r = add_queued(server.url("/once.bin"), route.size, 4, true, "once.bin");

  run_passes_at_once(16);
  ASSERT_TRUE(wait_idle(30s));

  EXPECT_EQ(row(r.id).status, "completed");
  EXPECT_EQ(file_sha256(r.save_path), server.expected_sha256("/once.bin"));
  EXPECT_EQ(gets(server, "/once.bin").size(), 4u);
}

TEST_F(Scheduler, PassesRunningAtOnceStayWithinTheLimit) {
  update_settings([](auto& s) { s.max_active_downloads = 2; });
  const auto rows = queue_slow("limit", 8, 128 * 1024, 256 * 1024);

  ActiveSampler sampler(state);
  run_passes_at_once(16);
  EXPECT_EQ(state.active->size(), 2u);
  ASSERT_TRUE(wait_idle(30s));
  EXPECT_EQ(sampler.max(), 2u);
  for (const auto& r : rows) EXPECT_EQ(row(r.id).status, "completed") << r.filename;
}

// What each pass's own reading of the rows cannot see still holds a download back: a move of its
// files, and a run that assembles (its row may already read completed, or not yet finalizing).
TEST_F(Scheduler, DownloadsBeingMovedOrBehindAnAssemblingRunWait) {
  update_settings([](auto& s) { s.max_active_downloads = 1; });
  server.serve("/held.bin", 300000);
  auto ready = add_queued(server.url("/held.bin"), 300000, 3, true, "held.bin");
  write_complete_parts(ready, server.seed_of("/held.bin"));

  state.moving_ids->insert(ready.id);
  engine::schedule_queued_downloads(state);
  EXPECT_EQ(state.active->size(), 0u);
  state.moving_ids->remove(ready.id);

  auto assembler = std::make_shared<engine::DownloadControl>();
  assembler->assembling = true;
  ASSERT_TRUE(state.active->insert("assembling-elsewhere", assembler));
  engine::schedule_queued_downloads(state);
  EXPECT_EQ(state.active->size(), 1u);  // the limit of 1 is reached, and the gate is held
  EXPECT_EQ(row(ready.id).status, "queued");
  // A free place under the limit does not let it past the gate either.
  update_settings([](auto& s) { s.max_active_downloads = 2; });
  engine::schedule_queued_downloads(state);
  EXPECT_EQ(state.active->size(), 1u);
  EXPECT_EQ(row(ready.id).status, "queued");
  state.active->remove("assembling-elsewhere");

  engine::schedule_queued_downloads(state);
  ASSERT_TRUE(wait_status(ready.id, "completed", 20s));
  EXPECT_EQ(file_sha256(ready.save_path), server.expected_sha256("/held.bin"));
}

// The scheduler reads only the rows it may start or that hold the queue: a finished row, even one
// whose stored values cannot be read at all, is not among them.
TEST_F(Scheduler, FinishedRowsAreNotReadByAPass) {
  const auto done = add_queued(server.url("/gone.bin"), 10, 1, true, "gone.bin");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "UPDATE downloads SET status='completed', downloaded='unreadable' WHERE id='" + done.id + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_FALSE(db::load_all_downloads(db_path));

  server.serve("/next.bin", 4096);
  const auto next = add_queued(server.url("/next.bin"), 4096, 1, true, "next.bin");
  engine::schedule_queued_downloads(state);
  ASSERT_TRUE(wait_idle(30s));
  EXPECT_EQ(row(next.id).status, "completed");
}

TEST_F(Scheduler, StartOfVanishedRowReportsIt) {
  auto started = engine::start_download_task(state, "no-such-id");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().outer(), "download not found");
  EXPECT_EQ(state.active->size(), 0u);
}

}  // namespace
}  // namespace tvl::test
