#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "db/download_store.hpp"

namespace tvl::engine {

// Connections of one download, and so segments of its plan, whatever a stored row says.
inline constexpr std::uint64_t MAX_SEGMENT_CONNECTIONS = 32;

inline constexpr std::string_view PART_FILE_INFIX = ".tvl.part.";
inline constexpr std::string_view TEMP_FILE_SUFFIX = ".tvl.tmp";

// Download folders may be shared: whatever stands in the place of a part or temporary file and is
// not a regular file (a link to someone's file, say) is refused in these words and left alone.
inline constexpr std::string_view NOT_A_DOWNLOAD_FILE_SUFFIX =
    " is not a regular file of the download (a link, say); it was left alone";

// 1 .. MAX_SEGMENT_CONNECTIONS; several only for ranged downloads of 2 MiB and more.
std::uint64_t choose_connections(std::optional<std::uint64_t> requested, std::uint64_t default_connections,
                                 std::optional<std::uint64_t> total_size, bool accept_ranges);

// One planned byte range; its index in the plan is the segment number.
struct SegmentRange {
  std::optional<std::uint64_t> end;  // inclusive; absent = read to the end of the response
  std::uint64_t start = 0;
  bool ranged = false;  // the worker sends a Range header

  bool operator==(const SegmentRange&) const = default;
};

// Never stored: every user recomputes it from the row and so sees the same segments.
std::vector<SegmentRange> plan_segments(std::optional<std::uint64_t> total_size, std::uint64_t connections,
                                        bool accept_ranges);

// "<save_path>.tvl.part.<nnn>", the number zero-padded to at least three digits.
std::filesystem::path segment_part_path(std::string_view save_path, std::size_t index);
// Removes every "<save_path>.tvl.part.<digits>" file, whatever plan made it.
void remove_all_part_files(std::string_view save_path);

// "<save_path>.tvl.tmp", where the parts are assembled before the final rename.
std::filesystem::path temp_file_path(std::string_view save_path);

// Opens a part or temporary file by `open(2)` flags without following a link in its place, and
// only when what it opened is a regular file. Never blocks on a pipe put there.
Result<UniqueFd> open_download_file(const std::filesystem::path& p, int flags, mode_t mode = 0666);
// "<path> is not a regular file of the download ...".
std::string not_a_download_file_message(const std::filesystem::path& p);

// Every part file exists; those of segments with an end have exactly the planned length.
bool all_segments_complete(std::string_view save_path, const std::vector<SegmentRange>& plan);

// Sum of the part-file lengths of the plan's segments; a missing file adds 0 and a longer
// one counts whole. The file queries run on the calling thread: every task owns its thread.
std::uint64_t existing_segment_bytes_async(std::string_view save_path, const std::vector<SegmentRange>& plan);
// The same with a part that runs past its ranged segment counted only up to the segment's end,
// as the workers cut it back before they go on.
std::uint64_t segment_bytes_within_plan(std::string_view save_path, const std::vector<SegmentRange>& plan);
// The same for a stored download, planned from its row ("download not found" without one).
Result<std::uint64_t> existing_segment_bytes(const std::filesystem::path& db_path, const std::string& id);

// Deletes the part files and the temporary file, and the final file of a completed download
// only: any other may have a file of someone else's under its final name. Failures are ignored.
void remove_download_files(const db::DownloadRecord& record);

// The part files of a not yet completed download of known size are all complete on disk.
bool ready_to_finalize(const db::DownloadRecord& record);
bool ready_to_finalize(const db::QueuedDownload& queued);

}  // namespace tvl::engine
