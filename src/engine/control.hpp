#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "engine/state.hpp"

namespace tvl::engine {

inline constexpr std::string_view PAUSE_FINALIZING_MESSAGE =
    "download is finalizing its completed segments and cannot be paused";
inline constexpr std::string_view CANCEL_FINALIZING_MESSAGE =
    "download is finalizing its completed segments; wait for finalization to finish before cancelling";
inline constexpr std::string_view REMOVE_FINALIZING_MESSAGE =
    "download is finalizing its completed segments; wait for finalization to finish before deleting it";
inline constexpr std::string_view STILL_STOPPING_MESSAGE =
    "download workers are still stopping; try resume again in a moment";
inline constexpr std::string_view ALREADY_COMPLETE_MESSAGE = "download is already complete";
inline constexpr std::string_view CONTROL_NOT_FOUND_MESSAGE = "download not found";
// Starting, cancelling or deleting a download while its files move would split or lose them.
inline constexpr std::string_view BEING_MOVED_MESSAGE =
    "download is being moved; try again when the move has finished";

// Each writes the row's new status at once; a download with a run task is also asked to stop and
// its run task writes the final word. Pause, cancel and remove of an id without a row succeed.
Status pause_one_download(const AppState& state, const std::string& id);
Status resume_download(const AppState& state, const std::string& id);
Status cancel_download(const AppState& state, const std::string& id, bool delete_files);
Status remove_download(const AppState& state, const std::string& id, bool delete_files);

// Pauses every queued, probing and downloading row; one row's failure does not stop the others.
Status pause_active_downloads(const AppState& state);
// Queues every paused, cancelled and failed row (not those whose signed link ran out) that has no
// run task, then runs the scheduler once.
Status resume_stopped_downloads(const AppState& state);

}  // namespace tvl::engine
