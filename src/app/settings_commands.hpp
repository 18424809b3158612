#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "engine/state.hpp"
#include "settings/settings.hpp"

namespace tvl::app {

// Start with Windows: a value of the current user's Run key, written and removed with reg.exe.
inline constexpr std::string_view RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view RUN_VALUE_NAME = "TovrelDownloadManager";
inline constexpr std::string_view RESOLVE_EXECUTABLE_MESSAGE = "resolve TVL executable";
inline constexpr std::string_view ENABLE_START_WITH_WINDOWS_MESSAGE = "could not enable Start with Windows";

// The Run value's data: the program in double quotes, a blank and "--background".
std::string run_value_data(const std::filesystem::path& executable);
// reg.exe arguments that write, and that remove, the Run value.
std::vector<std::string> run_value_add_args(const std::filesystem::path& executable);
std::vector<std::string> run_value_delete_args();

// Writes the Run value for the running program, or removes it. Removing never fails: a value that
// is not there is no error.
Status apply_start_with_windows(bool enabled);

// `get_settings`: the settings in force, from memory.
settings::AppSettings get_settings(const engine::AppState& state);

// `save_settings`: normalises the record, creates its folders, puts it in force, stores it,
// registers or removes start with Windows and runs the scheduler, in this order; the first failure
// ends the command and leaves the earlier steps in place. Gives the record in force.
Result<settings::AppSettings> save_settings(const engine::AppState& state, settings::AppSettings incoming);

}  // namespace tvl::app
