#include "engine/control.hpp"

#include <deque>
#include <optional>
#include <string>

#include "db/download_store.hpp"
#include "engine/placed_files.hpp"
#include "engine/scheduler.hpp"
#include "engine/segments.hpp"
#include "engine/signed_links.hpp"
#include "platform/memory.hpp"

namespace tvl::engine {
namespace {

enum class StopRequest { pause, cancel, remove };

// Sets the request's flags on the download's run task, if it has one, and wakes its workers.
// The flags are stored before the signal is raised, all under the lock of `active`. False when
// the run task had already committed to completing: the request came too late and changes
// nothing. The delete flag, once set, stays set.
bool request_stop(const AppState& state, const std::string& id, StopRequest request, bool delete_files) {
  bool accepted = true;
  state.active->with(id, [&](const std::shared_ptr<DownloadControl>& control) {
    if (control->committed.load()) {
      accepted = false;
      return;
    }
    switch (request) {
      case StopRequest::pause:
        control->paused.store(true);
        break;
      case StopRequest::remove:
        control->removed.store(true);
        [[fallthrough]];
      case StopRequest::cancel:
        control->cancelled.store(true);
        if (delete_files) control->delete_files.store(true);
        break;
    }
    signal_change(*control);
  });
  return accepted;
}

// Keeps the scheduler from starting the downloads while a request works on them.
class StoppingHold {
 public:
  explicit StoppingHold(const AppState& state) : ids_(state.stopping_ids) {}
  StoppingHold(const AppState& state, const std::string& id) : StoppingHold(state) { add(id); }
  ~StoppingHold() {
    if (ids_)
      for (const auto& id : held_) ids_->release(id);
  }
  StoppingHold(const StoppingHold&) = delete;
  StoppingHold& operator=(const StoppingHold&) = delete;

  void add(const std::string& id) {
    if (!ids_) return;
    ids_->hold(id);
    held_.push_back(id);
  }

 private:
  std::shared_ptr<LockedIdCounts> ids_;
  // Thousands for a bulk change: kept in small blocks, not one large one.
  std::deque<std::string> held_;
};

bool is_moving(const AppState& state, const std::string& id) {
  return state.moving_ids && state.moving_ids->contains(id);
}

Result<std::optional<db::DownloadRecord>> refuse_when_finalizing(const AppState& state, const std::string& id,
                                                                 std::string_view message) {
  TVL_TRY_ASSIGN(auto row, db::load_download(state.db_path, id));
  if (row && row->status == STATUS_FINALIZING) return fail(std::string(message));
  return row;
}

bool expired_link_failure(const db::DownloadRecord& row) {
  return row.status == STATUS_FAILED && is_expired_link_error(row.url, row.error.value_or(""));
}

}  // namespace

Status pause_one_download(const AppState& state, const std::string& id) {
  const StoppingHold hold(state, id);
  TVL_TRY(refuse_when_finalizing(state, id, PAUSE_FINALIZING_MESSAGE));
  if (!request_stop(state, id, StopRequest::pause, false)) return fail(std::string(PAUSE_FINALIZING_MESSAGE));
  TVL_TRY(db::set_download_status(state.db_path, id, std::string(STATUS_PAUSED), std::nullopt));
  emit_download_updated(state, id);
  return {};
}

Status resume_download(const AppState& state, const std::string& id) {
  if (state.active->contains(id)) return fail(std::string(STILL_STOPPING_MESSAGE));
  if (is_moving(state, id)) return fail(std::string(BEING_MOVED_MESSAGE));
  TVL_TRY_ASSIGN(const auto row, db::load_download(state.db_path, id));
  if (!row) return fail(std::string(CONTROL_NOT_FOUND_MESSAGE));
  if (expired_link_failure(*row)) return fail(expired_link_error());
  if (row->status == STATUS_COMPLETED) return fail(std::string(ALREADY_COMPLETE_MESSAGE));
  TVL_TRY(db::set_download_status(state.db_path, id, std::string(STATUS_QUEUED), std::nullopt));
  emit_download_updated(state, id);
  schedule_queued_downloads(state);
  return {};
}

Status cancel_download(const AppState& state, const std::string& id, bool delete_files) {
  if (is_moving(state, id)) return fail(std::string(BEING_MOVED_MESSAGE));
  const StoppingHold hold(state, id);
  TVL_TRY(refuse_when_finalizing(state, id, CANCEL_FINALIZING_MESSAGE));
  if (!request_stop(state, id, StopRequest::cancel, delete_files))
    return fail(std::string(CANCEL_FINALIZING_MESSAGE));
  TVL_TRY(db::set_download_status(state.db_path, id, std::string(STATUS_CANCELLED), std::nullopt));
  emit_download_updated(state, id);
  return {};
}

Status remove_download(const AppState& state, const std::string& id, bool delete_files) {
  if (is_moving(state, id)) return fail(std::string(BEING_MOVED_MESSAGE));
  {
    const StoppingHold hold(state, id);
    TVL_TRY(refuse_when_finalizing(state, id, REMOVE_FINALIZING_MESSAGE));
    if (!request_stop(state, id, StopRequest::remove, delete_files))
      return fail(std::string(REMOVE_FINALIZING_MESSAGE));
    TVL_TRY_ASSIGN(const auto row, db::load_download(state.db_path, id));
    if (row && delete_files) remove_download_files(state.db_path, *row);
    TVL_TRY(db::delete_download_row(state.db_path, id));
  }
  state.request_headers->remove(id);
  schedule_queued_downloads(state);
  return {};
}

Status pause_active_downloads(const AppState& state) {
  static constexpr std::string_view ACTIVE[] = {STATUS_QUEUED, STATUS_PROBING, STATUS_DOWNLOADING};
  auto written = [&] {
    // Each row is held from before its look for a run task until the rows are written, as a
    // single pause holds its one row.
    StoppingHold hold(state);
    return db::set_status_of_rows(state.db_path, ACTIVE, std::string(STATUS_PAUSED), std::nullopt,
                                  [&](const db::DownloadRecord& row) {
                                    hold.add(row.id);
                                    // A run that has committed to completing ends completed.
                                    return request_stop(state, row.id, StopRequest::pause, false);
                                  });
  }();
  TVL_TRY(written);
  emit_download_records(state, *written);
  *written = db::RecordTexts();
  platform::give_back_free_memory();
  return {};
}

Status resume_stopped_downloads(const AppState& state) {
  static constexpr std::string_view STOPPED[] = {STATUS_PAUSED, STATUS_CANCELLED, STATUS_FAILED};
  auto written = db::set_status_of_rows(
      state.db_path, STOPPED, std::string(STATUS_QUEUED), std::nullopt, [&](const db::DownloadRecord& row) {
        // A run task that is still stopping, or a move, ends first; an expired link needs a fresh one.
        return !expired_link_failure(row) && !state.active->contains(row.id) && !is_moving(state, row.id);
      });
  TVL_TRY(written);
  emit_download_records(state, *written);
  *written = db::RecordTexts();
  schedule_queued_downloads(state);
  platform::give_back_free_memory();
  return {};
}

}  // namespace tvl::engine
