#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db/download_store.hpp"
#include "engine/state.hpp"

namespace tvl::engine {

inline constexpr std::string_view WORKER_CRASHED_PREFIX = "download worker crashed: ";
inline constexpr std::string_view INCOMPLETE_SEGMENTS_MESSAGE =
    "all download workers stopped, but one or more segment files are incomplete or oversized";

// Parts are copied into the final file through one buffer of this size.
inline constexpr std::size_t ASSEMBLY_BUFFER_BYTES = 8 * 1024 * 1024;

// "missing segment N", N counted from 1.
std::string missing_segment_message(std::size_t index);
// "size verification failed: expected E bytes, wrote W bytes".
std::string size_verification_message(std::uint64_t expected, std::uint64_t wrote);

// The run task of one download: fetches its segments, assembles and verifies the file, writes
// the final status, leaves `active` and calls the scheduler. Started only by start_download_task,
// which has already put `id` into `active` with this control handle.
void run_download(AppState state, db::DownloadRecord record, std::shared_ptr<DownloadControl> control,
                  std::string id);

}  // namespace tvl::engine
