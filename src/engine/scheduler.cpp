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

constexpr std::string_view SCHEDULED_STATUSES[] = {STATUS_QUEUED, STATUS_FINALIZING};

enum class Cycle { started, pass_ends, nothing_to_start, gate_held };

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

// Starts the oldest row that `pick` accepts. The list is newest first, so it is walked from the back.
template <class Pick>
Cycle start_oldest(const AppState& state, const std::vector<db::DownloadRecord>& rows, Placement placement,
                   Pick pick) {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!pick(*it)) continue;
    auto started = start_task(state, it->id, placement);
    if (!started) return Cycle::pass_ends;
    switch (*started) {
      case Start::started:
      case Start::skipped:  // the next cycle sees why
        return Cycle::started;
      case Start::gate_held:
        return Cycle::gate_held;
      case Start::limit_reached:
        return Cycle::pass_ends;
    }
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

    // Only these statuses take part: a long history of finished rows is not read.
    auto rows = db::load_downloads_with_status(state.db_path, SCHEDULED_STATUSES);
    if (!rows) return;

    // A download whose files are being moved, or that a stop request is working on, is not
    // started now.
    auto queued_idle = [&](const db::DownloadRecord& r) {
      return r.status == STATUS_QUEUED && !running.contains(r.id) && !start_held_back(state, r.id);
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
      const Cycle c = start_oldest(state, *rows, Placement{.gated = true, .limit = std::nullopt},
                                   [&](const auto& r) { return queued_idle(r) && ready_to_finalize(r); });
      if (c == Cycle::started) continue;
      if (c == Cycle::pass_ends) return;
    }

    if (running_count >= limit) return;
    // Under the limit, the oldest queued row starts, complete or not; one ready to assemble only
    // while no run assembles, so a row left `finalizing` without a run holds nothing up here.
    bool started = false;
    for (auto it = rows->rbegin(); it != rows->rend() && !started; ++it) {
      if (!queued_idle(*it)) continue;
      auto s = start_task(state, it->id, Placement{.gated = ready_to_finalize(*it), .limit = limit});
      if (!s || *s == Start::limit_reached) return;
      started = *s != Start::gate_held;
    }
    if (!started) return;
  }
}

Status start_download_task(const AppState& state, const std::string& id) {
  TVL_TRY(start_task(state, id, Placement{}));
  return {};
}

}  // namespace tvl::engine
