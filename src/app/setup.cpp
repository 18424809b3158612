#include "app/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <ranges>
#include <string>
#include <system_error>

#include "app/app.hpp"
#include "app/tray.hpp"
#include "browser/data_dir.hpp"
#include "browser/host_registration.hpp"
#include "browser/receiver.hpp"
#include "common/user_folder.hpp"
#include "db/download_store.hpp"
#include "engine/http_client.hpp"
#include "engine/move_download.hpp"
#include "engine/placed_files.hpp"
#include "engine/runtime.hpp"
#include "engine/scheduler.hpp"
#include "engine/segments.hpp"
#include "platform/private_files.hpp"
#include "settings/settings.hpp"

namespace tvl::app {

namespace {

void report(std::string_view prefix, const Error& error) {
  std::string line(prefix);
  line += error.outer();
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// A white arrow pointing down onto a bar, on a rounded blue square.
platform::Icon draw_icon() {
  constexpr int N = 32;
  platform::Icon icon{N, N, std::vector<std::uint8_t>(N * N * 4, 0)};
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::size_t i = static_cast<std::size_t>(y * N + x) * 4;
    icon.rgba[i] = r;
    icon.rgba[i + 1] = g;
    icon.rgba[i + 2] = b;
    icon.rgba[i + 3] = 255;
  };
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      // Corners of radius 6 stay transparent.
      int cx = x < 6 ? 6 - x : (x > N - 7 ? x - (N - 7) : 0);
      int cy = y < 6 ? 6 - y : (y > N - 7 ? y - (N - 7) : 0);
      if (cx * cx + cy * cy > 36) continue;
      bool shaft = x >= 13 && x <= 18 && y >= 5 && y <= 16;
      bool head = y >= 15 && y <= 23 && std::abs(x * 2 - 31) <= (23 - y) * 2 + 1;
      bool bar = y >= 25 && y <= 27 && x >= 8 && x <= 23;
      if (shaft || head || bar) {
        put(x, y, 255, 255, 255);
      } else {
        put(x, y, 0x1f, 0x6f, 0xeb);
      }
    }
  }
  return icon;
}

}  // namespace

const platform::Icon& app_icon() {
  static const platform::Icon icon = draw_icon();
  return icon;
}

void recover_finished_downloads(const engine::AppState& state) {
  auto records = db::load_all_downloads(state.db_path);
  if (!records) return report(RECOVERY_REPORT, records.error());
  for (const auto& record : *records) {
    if (record.status == engine::STATUS_COMPLETED || record.status == engine::STATUS_MOVING ||
        record.status == engine::STATUS_FINALIZING) {
      continue;
    }
    if (!engine::ready_to_finalize(record)) continue;
    // ready_to_finalize holds only for a known size.
    auto updated = db::update_download_state(state.db_path, record.id, std::string(engine::STATUS_QUEUED),
                                             record.total_size.value_or(0), 0, std::nullopt);
    if (!updated) return report(RECOVERY_REPORT, updated.error());
    engine::emit_download_updated(state, record.id);
  }
  engine::schedule_queued_downloads(state);
}

Status app_setup(platform::Shell& app) {
  // 1. Browser registration; a failure does not stop the start.
  if (auto registered = browser::register_native_host(); !registered)
    report(REGISTRATION_REPORT, registered.error());

  // 2. Window icon.
  if (platform::Window* window = get_main_window(app)) (void)window->set_icon(app_icon());

  // 3. Data directory.
  TVL_TRY_ASSIGN(std::filesystem::path data_dir, browser::app_data_dir());
  TVL_TRY(platform::create_private_folders(data_dir));
  // A folder made before it was kept private, or opened up since, is narrowed again.
  platform::narrow_private_folders(data_dir);
  const std::filesystem::path db_path = data_dir / "tvl.sqlite3";
  const std::filesystem::path settings_path = data_dir / "settings.json";

  // 4. Database, with interrupted downloads paused.
  TVL_TRY(db::init_download_store(db_path));
  // A move cut short gets back its status and the place that holds its files first.
  for (const auto& problem : engine::recover_interrupted_moves(db_path))
    report(MOVE_RECOVERY_REPORT, problem);
  // A run cut short after its finished file took its final name is complete.
  for (const auto& problem : engine::complete_interrupted_placements(db_path))
    report(RECOVERY_REPORT, problem);
  TVL_TRY(db::reset_interrupted_downloads(db_path));

  // 5. Settings: loaded (defaults when unusable), folders created, written back.
  settings::AppSettings loaded = settings::load_settings(settings_path);
  // A root that save_settings would refuse (relative, inside the data directory) is not used.
  if (auto usable = check_user_folder(loaded.download_root, data_dir, settings::DOWNLOAD_ROOT_WHAT);
      !usable) {
    report(DOWNLOAD_ROOT_REPORT, usable.error());
    loaded.download_root = settings::default_app_settings().download_root;
  }
  TVL_TRY(settings::ensure_download_folders(loaded));
  auto shared_settings = std::make_shared<settings::SharedSettings>(std::move(loaded));
  TVL_TRY(settings::write_settings_file(settings_path, *shared_settings));

  // 6. The engine's HTTP client.
  TVL_TRY_ASSIGN(std::shared_ptr<engine::HttpClient> client,
                 engine::HttpClient::create(engine::HttpClientOptions::engine()));

  // 7. Application state.
  engine::AppState state = engine::make_app_state(db_path, std::move(client), settings_path,
                                                  std::move(shared_settings), app.handle());
  state.data_dir = data_dir;

  // 8. Hand-off receiver: runs for the life of the program; nothing keeps its handle.
  engine::Runtime::spawn([receiver_state = engine::clone_app_state(state)]() mutable {
    browser::watch_browser_inbox(std::move(receiver_state), show_main_window);
  }).detach();

  // 9. Finalisation recovery.
  recover_finished_downloads(state);

  // 10. Commands and window events take the state from here on.
  app.state().manage(std::make_shared<engine::AppState>(state));

  // 11. Tray.
  TVL_TRY(build_tray(app));

  // 12. Hidden start.
  if (std::ranges::find(app.args(), BACKGROUND_SWITCH) != app.args().end()) {
    if (platform::Window* window = get_main_window(app)) (void)window->hide();
  }
  return {};
}

}  // namespace tvl::app
