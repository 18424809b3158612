#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db/download_store.hpp"
#include "engine/state.hpp"

namespace tvl::engine {

inline constexpr std::string_view REFRESH_STILL_STOPPING_MESSAGE =
    "download workers are still stopping; try again after they stop";
inline constexpr std::string_view REFRESH_NOT_FOUND_MESSAGE = "download not found";
inline constexpr std::string_view REFRESH_ALREADY_COMPLETE_MESSAGE = "download is already complete";
inline constexpr std::string_view INVALID_FRESH_URL_MESSAGE = "invalid fresh download URL";
inline constexpr std::string_view FRESH_LINK_NO_RANGES_MESSAGE =
    "the fresh link does not support byte ranges, so TVL cannot safely continue the existing segmented "
    "download";
inline constexpr std::string_view NO_PARTIAL_DATA_MESSAGE =
    "no partial segment data was found for this download";
inline constexpr std::string_view REFRESH_VANISHED_MESSAGE =
    "download disappeared while refreshing its source";

// "the fresh link is for a different file size: existing download is {row} bytes but the new link
// reports {probe} bytes"
std::string different_size_message(std::uint64_t row_size, std::uint64_t probe_size);

// Gives a stopped download the link the user pasted, once a probe shows that it serves the same
// size with byte ranges and part data is on disk to continue from; the row is queued again and
// the scheduler woken. Nothing is written when a check refuses.
Result<db::DownloadRecord> refresh_download_source(const AppState& state, const std::string& id,
                                                   std::string_view fresh_url);

}  // namespace tvl::engine
