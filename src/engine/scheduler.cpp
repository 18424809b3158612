#include "engine/scheduler.hpp"

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "db/download_store.hpp"
#include "engine/run_task.hpp"
#include "engine/runtime.hpp"
#include "engine/segments.hpp"
#include "engine/state.hpp"
#include "settings/settings.hpp"

namespace tvl::engine {
namespace {

constexpr std::string_view DOWNLOAD_NOT_FOUND = "download not found";

// How a start takes its place in `active`: past the limit only while no other run assembles,
// or only while fewer run tasks than the limit exist, or unconditionally.
struct Placement {
  bool gated = false;
  std::optional<std::size_t> limit;
};

enum class Start { started, skipped, gate_held, limit_reached };

Result<Start> start_task(const AppState& state, const std::string& id, Placement placement) {
  if (state.active->contains(id) || start_held_back(state, id)) return Start::skipped;
  TVL_TRY_ASSIGN(auto row, db::load_download(state.db_path, id));
  if (!row) return fail(std::string(DOWNLOAD_NOT_FOUND));
  if (row->status != STATUS_QUEUED) return Start::skipped;

  auto control = std::make_shared<DownloadControl>();
  control->assembling.store(placement.gated);
  // Test and insert under one hold of the lock: two passes that picked the same row between
  // them start one run task, never two appending to the same part files, and passes side by
  // side neither pass the limit nor start two assemblies.
  // Only a gated start is held back by a run that assembles.
  const auto blocks = [gated = placement.gated](const std::shared_ptr<DownloadControl>& c) {
    return gated && c->assembling.load();
  };
  const bool placed = state.active->insert_within(id, control, placement.limit, blocks);
  if (!placed) {
    if (state.active->contains(id)) return Start::skipped;
    if (placement.limit && state.active->size() >= *placement.limit) return Start::limit_reached;
    return placement.gated ? Start::gate_held : placement.limit ? Start::limit_reached : Start::skipped;
  }

  // A pause, cancel, remove or move holds the id back from before its first look for a run task
  // to its end, and a move keeps it to the end of the move. One that looks after the insertion
  // finds the handle; one that looked before it is still holding here, or has ended and written
  // its row. So the hold is looked at first and the row read after it: the other order misses a
  // request that ends between the two looks.
  if (start_held_back(state, id)) {
    state.active->remove(id);
    return Start::skipped;
  }
  auto again = db::load_download(state.db_path, id);
  if (!again || !*again || (*again)->status != STATUS_QUEUED) {
    state.active->remove(id);
    if (!again) return fail(std::move(again.error()));
    return Start::skipped;
  }

  auto began = std::make_shared<std::atomic<bool>>(false);
  auto task = Runtime::spawn(
      [state = clone_app_state(state), record = std::move(**again), control, id, began]() mutable {
        began->store(true);
        run_download(std::move(state), std::move(record), std::move(control), std::move(id));
      });
  // A task that finished without having begun could not be started: it must not hold a place.
  if (task.is_finished() && !began->load()) {
    auto outcome = task.join();
    state.active->remove(id);
    return fail(outcome ? Error("could not start the download task") : outcome.error());
  }
  task.detach();
  return Start::started;
}

// Which queued rows have all their part files, looked at once per row and pass. A folder is listed
// once, so that the many rows whose first part file is not there cost no look of their own.
class PartsOnDisk {
 public:
  explicit PartsOnDisk(const std::deque<db::QueuedDownload>& rows)
      : rows_(rows), ready_(rows.size(), UNKNOWN) {}

  bool ready(std::size_t i) {
    if (ready_[i] == UNKNOWN) ready_[i] = first_part_listed(rows_[i]) && ready_to_finalize(rows_[i]) ? 1 : 0;
    return ready_[i] == 1;
  }

 private:
  // False only when the folder was listed without the first part file in it.
  bool first_part_listed(const db::QueuedDownload& row) {
    const std::filesystem::path first = segment_part_path(row.save_path, 0);
    auto [it, added] = folders_.try_emplace(first.parent_path());
    if (added) it->second = list_part_files(it->first);
    return !it->second || it->second->contains(first.filename().string());
  }

  static std::optional<std::unordered_set<std::string>> list_part_files(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder.empty() ? std::filesystem::path(".") : folder, ec);
    if (ec) {
      // A folder that is not there holds no part file; one that cannot be listed is looked into
      // file by file.
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return std::unordered_set<std::string>();
      return std::nullopt;
    }
    std::unordered_set<std::string> names;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(ec)) {
      if (ec) return std::nullopt;
      std::string name = entries->path().filename().string();
      if (name.find(PART_FILE_INFIX) != std::string::npos) names.insert(std::move(name));
    }
    if (ec) return std::nullopt;
    return names;
  }

  static constexpr signed char UNKNOWN = -1;
  const std::deque<db::QueuedDownload>& rows_;
  std::vector<signed char> ready_;
  std::map<std::filesystem::path, std::optional<std::unordered_set<std::string>>> folders_;
};

// Only one download assembles at a time; a running one whose task has not yet written
// "finalizing" counts as assembling too, and so does any row left finalizing.
bool finalisation_gate_open(const AppState& state, const std::set<std::string>& running) {
  auto finalizing = db::any_download_with_status(state.db_path, STATUS_FINALIZING);
  if (!finalizing || *finalizing) return false;
  for (const auto& id : running) {
    auto row = db::load_download(state.db_path, id);
    if (!row) return false;
    if (*row && (*row)->status == STATUS_QUEUED && ready_to_finalize(**row)) return false;
  }
  return true;
}

}  // namespace

void schedule_queued_downloads(const AppState& state) {
  // The queued rows are read once for the pass; every cycle reads the settings, `active` and the
  // gate afresh, and start_task reads a row again before it starts it. A row the pass has started,
  // or found running or no longer queued, is done with for the pass: a run's end, a move's end and
  // whatever queues a row call the scheduler themselves. A long history of finished rows is not
  // read at all.
  auto queued = db::load_queued_downloads(state.db_path);
  if (!queued) return;
  const std::deque<db::QueuedDownload>& rows = *queued;
  PartsOnDisk parts(rows);
  std::vector<bool> done(rows.size(), false);
  // Every row before these is done with or, for the first, not ready: the walks of later cycles
  // start there.
  std::size_t first_ready = 0;
  std::size_t first_open = 0;

  for (;;) {
    const std::uint64_t limit = settings::settings_snapshot(*state.settings).max_active_downloads;
    std::set<std::string> running;
    for (auto& [id, control] : state.active->entries()) running.insert(id);
    const std::size_t running_count = running.size();

    // Free to start now as far as the pass can tell: not running, and neither being moved nor
    // being stopped by a request at the moment.
    const auto startable = [&](std::size_t i) {
      if (done[i]) return false;
      if (running.contains(rows[i].id)) {
        done[i] = true;
        return false;
      }
      return !start_held_back(state, rows[i].id);
    };

    if (finalisation_gate_open(state, running)) {
      // The oldest queued row whose parts are complete starts past the limit.
      std::optional<std::size_t> pick;
      for (std::size_t i = first_ready; i < rows.size() && !pick; ++i) {
        if (!done[i] && parts.ready(i) && startable(i)) pick = i;
        if (i == first_ready && (done[i] || !parts.ready(i))) ++first_ready;
      }
      if (pick) {
        auto s = start_task(state, rows[*pick].id, Placement{.gated = true, .limit = std::nullopt});
        if (!s || *s == Start::limit_reached) return;
        if (*s != Start::gate_held) {
          done[*pick] = true;
          continue;
        }
      }
    }

    if (running_count >= limit) return;
    // Under the limit, the oldest queued row starts, complete or not; one ready to assemble only
    // while no run assembles, so a row left `finalizing` without a run holds nothing up here.
    bool started = false;
    for (std::size_t i = first_open; i < rows.size() && !started; ++i) {
      if (!startable(i)) {
        if (i == first_open && done[i]) ++first_open;
        continue;
      }
      auto s = start_task(state, rows[i].id, Placement{.gated = parts.ready(i), .limit = limit});
      if (!s || *s == Start::limit_reached) return;
      if (*s == Start::gate_held) continue;
      done[i] = true;
      started = true;
    }
    if (!started) return;
  }
}

Status start_download_task(const AppState& state, const std::string& id) {
  TVL_TRY(start_task(state, id, Placement{}));
  return {};
}

}  // namespace tvl::engine
