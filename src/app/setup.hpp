#pragma once

#include <string_view>

#include "common/error.hpp"
#include "engine/state.hpp"
#include "platform/shell.hpp"

namespace tvl::app {

inline constexpr std::string_view REGISTRATION_REPORT = "TVL browser integration registration: ";
inline constexpr std::string_view RECOVERY_REPORT = "TVL finalization recovery: ";
inline constexpr std::string_view MOVE_RECOVERY_REPORT = "TVL move recovery: ";
inline constexpr std::string_view DOWNLOAD_ROOT_REPORT = "TVL download root replaced by the default: ";
inline constexpr std::string_view BACKGROUND_SWITCH = "--background";

// The 32 x 32 window and tray icon as RGBA pixels.
const platform::Icon& app_icon();

// The set-up step: browser registration, icon, data directory, store, settings, HTTP client,
// state, recovery of complete downloads and the hidden start. An error ends start-up.
Status app_setup(platform::Shell& app);

// Sets every download whose part files are all complete (and that is not completed, moving or
// finalizing) to queued and announces it, then runs the scheduler once. The first failure is
// written to standard error, ends the step and skips the scheduler.
void recover_finished_downloads(const engine::AppState& state);

}  // namespace tvl::app
