#pragma once

#include <string>

#include "common/error.hpp"

namespace tvl::engine {

struct AppState;

// Starts queued downloads: first, one at a time and past the limit, the oldest one whose part
// files are complete (while nothing is finalising), then the oldest others while fewer run
// tasks than max_active_downloads exist. Reports nothing; a failed start ends the pass.
void schedule_queued_downloads(const AppState& state);

// Starts the run task of one queued download; does nothing when it already has one or is not
// queued. "download not found" when the row is gone, or the store's error.
Status start_download_task(const AppState& state, const std::string& id);

}  // namespace tvl::engine
