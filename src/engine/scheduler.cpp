#include "engine/scheduler.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <set>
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

enum class Cycle { started, pass_ends, nothing_to_start };

// With a limit, the task gets a place only while fewer run tasks than that exist.
Status start_task(const AppState& state, const std::string& id, std::optional<std::size_t> limit) {
  if (state.active->contains(id)) return {};
  TVL_TRY_ASSIGN(auto row, db::load_download(state.db_path, id));
  if (!row) return fail(std::string(DOWNLOAD_NOT_FOUND));
  if (row->status != STATUS_QUEUED) return {};

  auto control = std::make_shared<DownloadControl>();
  // Test and insert under one hold of the lock: two passes that picked the same row between
  // them start one run task, never two appending to the same part files.
  const bool placed =
      limit ? state.active->insert_below(id, control, *limit) : state.active->insert(id, control);
  if (!placed) return {};

  auto began = std::make_shared<std::atomic<bool>>(false);
  auto task = Runtime::spawn(
      [state = clone_app_state(state), record = std::move(*row), control, id, began]() mutable {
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
  return {};
}

// Starts the oldest row that `pick` accepts. The list is newest first, so it is walked from the back.
template <class Pick>
Cycle start_oldest(const AppState& state, const std::vector<db::DownloadRecord>& rows,
                   std::optional<std::size_t> limit, Pick pick) {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!pick(*it)) continue;
    return start_task(state, it->id, limit) ? Cycle::started : Cycle::pass_ends;
  }
  return Cycle::nothing_to_start;
}

}  // namespace

void schedule_queued_downloads(const AppState& state) {
  for (;;) {
    const std::uint64_t limit = settings::settings_snapshot(*state.settings).max_active_downloads;
    std::set<std::string> running;
    for (auto& [id, control] : state.active->entries()) running.insert(id);
    const std::size_t running_count = running.size();

    auto rows = db::load_all_downloads(state.db_path);
    if (!rows) return;

    auto queued_idle = [&](const db::DownloadRecord& r) {
      return r.status == STATUS_QUEUED && !running.contains(r.id);
    };

    // Only one download assembles at a time; one whose task has not yet written "finalizing"
    // counts as assembling too.
    bool gate_open = true;
    for (const auto& r : *rows) {
      if (r.status == STATUS_FINALIZING ||
          (r.status == STATUS_QUEUED && running.contains(r.id) && ready_to_finalize(r))) {
        gate_open = false;
        break;
      }
    }
    if (gate_open) {
      const Cycle c = start_oldest(state, *rows, std::nullopt,
                                   [&](const auto& r) { return queued_idle(r) && ready_to_finalize(r); });
      if (c == Cycle::started) continue;
      if (c == Cycle::pass_ends) return;
    }

    if (running_count >= limit) return;
    if (start_oldest(state, *rows, limit, queued_idle) != Cycle::started) return;
  }
}

Status start_download_task(const AppState& state, const std::string& id) {
  return start_task(state, id, std::nullopt);
}

}  // namespace tvl::engine
