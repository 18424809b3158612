/*
 * Builds the shared application state and provides the small helpers that commands and run tasks
 * call on it: whether a download may start now, whether a stop was asked for, waking a download's
 * workers, and announcing rows to the page. Every helper reads only shared members, so it works
 * the same on any copy of the state.
 */
#include "engine/state.hpp"

#include "db/download_store.hpp"

namespace tvl::engine {

// data_dir is left empty here, so until a caller sets it no save folder is refused for lying
// inside the data directory.
AppState make_app_state(std::filesystem::path db_path, std::shared_ptr<HttpClient> http_client,
                        std::filesystem::path settings_path,
                        std::shared_ptr<settings::SharedSettings> settings,
                        std::shared_ptr<platform::AppHandle> app) {
  AppState state;
  state.db_path = std::move(db_path);
  state.http_client = std::move(http_client);
  state.active = std::make_shared<ActiveDownloads>();
  state.moving_ids = std::make_shared<LockedIdSet>();
  state.stopping_ids = std::make_shared<LockedIdCounts>();
  state.request_headers = std::make_shared<RequestHeaderMap>();
  state.settings_path = std::move(settings_path);
  state.settings = std::move(settings);
  state.app = std::move(app);
  state.pending_browser_download = std::make_shared<PendingSlot>();
  state.pending_browser_error = std::make_shared<PendingSlot>();
  return state;
}

AppState clone_app_state(const AppState& state) {
  return state;
}

// A missing set counts as holding nothing back, so a state built without these containers never
// blocks a start.
bool start_held_back(const AppState& state, const std::string& id) {
  return (state.moving_ids && state.moving_ids->contains(id)) ||
         (state.stopping_ids && state.stopping_ids->contains(id));
}

// Cancel is checked before pause, so a download that got both requests reports cancelled. A remove
// request on its own is not reported here, unlike in no_stop_requested.
Status check_stop_requested(const DownloadControl& control) {
  if (control.cancelled.load()) return fail(std::string(STATUS_CANCELLED));
  if (control.paused.load()) return fail(std::string(STATUS_PAUSED));
  return {};
}

void signal_change(DownloadControl& control) {
  control.signal.raise();
}

void emit_download_updated(const AppState& state, const std::string& id) {
  if (!state.app) return;
  // The outer check catches a failed read and the inner one an absent row; both end quietly.
  auto row = db::load_download(state.db_path, id);
  if (!row || !row->has_value()) return;
  (void)state.app->emit(DOWNLOAD_UPDATED_EVENT, db::serialize_download_record(**row));
}

void emit_download_records(const AppState& state, const db::RecordTexts& records) {
  if (!state.app) return;
  // The records go out as the texts already given, in their order.
  for (std::size_t i = 0; i < records.size(); ++i) (void)state.app->emit(DOWNLOAD_UPDATED_EVENT, records[i]);
}

}  // namespace tvl::engine
