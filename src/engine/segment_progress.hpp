#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tvl::engine {

inline constexpr std::string_view SEGMENT_WAITING = "waiting";
inline constexpr std::string_view SEGMENT_RECEIVING = "receiving";
inline constexpr std::string_view SEGMENT_COMPLETE = "complete";
inline constexpr std::string_view SEGMENT_FAILED = "failed";
inline constexpr std::string_view SEGMENT_PAUSED = "paused";

inline constexpr std::string_view SEGMENT_PROGRESS_NOT_FOUND_MESSAGE = "download not found";

// The state of one planned segment, as the segment map draws it.
struct SegmentProgress {
  std::uint64_t index = 0;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;  // inclusive; absent for the open segment of an unknown size
  std::uint64_t downloaded = 0;      // the part file's length, which may exceed `total`
  std::optional<std::uint64_t> total;
  std::string status;

  bool operator==(const SegmentProgress&) const = default;
};

// Every segment of the download's plan, from its row and its part files; changes nothing.
Result<std::vector<SegmentProgress>> download_segment_progress(const std::filesystem::path& db_path,
                                                               const std::string& id);

// An array of objects with the keys index, start, end, downloaded, total, status in this order.
json::Json segment_progress_to_json(const std::vector<SegmentProgress>& segments);

}  // namespace tvl::engine
