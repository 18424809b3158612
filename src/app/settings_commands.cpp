/*
 * Builds the reg.exe command lines that add or delete the per-user Run value and runs them, and
 * serves the get and save settings commands. save_settings also checks the normalised download
 * root against the data directory with check_user_folder before anything is created or stored. It
 * then hands the Start with Windows flag to apply_start_with_windows and wakes the scheduler
 * through the shared AppState.
 */
#include "app/settings_commands.hpp"

#include "common/text.hpp"
#include "common/user_folder.hpp"
#include "engine/scheduler.hpp"
#include "platform/executable.hpp"
#include "platform/process_runner.hpp"

namespace tvl::app {

std::string run_value_data(const std::filesystem::path& executable) {
  // The quotes keep a path with blanks as one program path; "--background" is the switch that
  // setup looks for to start hidden. For example, C:\Apps\tvl.exe gives "C:\Apps\tvl.exe"
  // --background.
  return "\"" + text::to_utf8_lossy(executable.string()) + "\" --background";
}

std::vector<std::string> run_value_add_args(const std::filesystem::path& executable) {
  // /f makes reg.exe overwrite an existing value without asking, so enabling twice just rewrites
  // the same data.
  return {"ADD", std::string(RUN_KEY),       "/v", std::string(RUN_VALUE_NAME), "/t", "REG_SZ",
          "/d",  run_value_data(executable), "/f"};
}

std::vector<std::string> run_value_delete_args() {
  return {"DELETE", std::string(RUN_KEY), "/v", std::string(RUN_VALUE_NAME), "/f"};
}

Status apply_start_with_windows(bool enabled) {
  if (!enabled) {
    // A missing reg.exe, a failed start and a nonzero exit code are all ignored here.
    if (auto reg = platform::reg_exe_path()) (void)platform::run_process(*reg, run_value_delete_args());
    return {};
  }
  auto executable = platform::current_executable_path();
  if (!executable)
    return fail(std::move(executable.error()).context(std::string(RESOLVE_EXECUTABLE_MESSAGE)));
  TVL_TRY_ASSIGN(const auto reg, platform::reg_exe_path());
  TVL_TRY_ASSIGN(const int code, platform::run_process(reg, run_value_add_args(*executable)));
  // Only the exit code is checked; reg.exe's own text is not part of the error.
  if (code != 0) return fail(std::string(ENABLE_START_WITH_WINDOWS_MESSAGE));
  return {};
}

settings::AppSettings get_settings(const engine::AppState& state) {
  return settings::settings_snapshot(*state.settings);
}

Result<settings::AppSettings> save_settings(const engine::AppState& state, settings::AppSettings incoming) {
  settings::AppSettings normalized = settings::normalize_settings(std::move(incoming));
  // A refused root stops the command before any folder is created or anything in memory changes.
  TVL_TRY(check_user_folder(normalized.download_root, state.data_dir, settings::DOWNLOAD_ROOT_WHAT));
  TVL_TRY(settings::ensure_download_folders(normalized));
  // Put in force before it is written, so a failed write leaves the new record in memory and the
  // old one on disk.
  state.settings->replace(normalized);
  TVL_TRY(settings::write_settings_file(state.settings_path, *state.settings));
  TVL_TRY(apply_start_with_windows(normalized.start_with_windows));
  // A raised limit starts waiting downloads at once.
  engine::schedule_queued_downloads(state);
  return normalized;
}

}  // namespace tvl::app
