/*
 * Plans how one download is split into byte ranges and manages the part files and temporary file
 * kept beside its save path. No plan is stored: plan_of and the ready checks rebuild it from a
 * row's size, connection count and range support, and segment i lives in the part file numbered i.
 * The size and completeness checks stat each planned part, and the removal helpers delete only
 * regular files, so anything else in those places is left untouched. choose_connections picks the
 * connection count from size tiers.
 */
#include "engine/segments.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/files.hpp"

namespace tvl::engine {
namespace {

// Every caller derives the plan from the row this way, so part indices on disk match the plan of
// the same row as long as its size, connections and range flag stay the same.
std::vector<SegmentRange> plan_of(const db::DownloadRecord& record) {
  return plan_segments(record.total_size, record.connections, record.accept_ranges);
}

// Only regular files count; a folder or a link in the way is neither measured nor deleted.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& p) {
  std::error_code ec;
  // A missing file sets ec and also gives nothing, which callers read as a part not yet written.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec)) || ec) return std::nullopt;
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

void remove_file_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  // A failed status or anything but a regular file is left in place, and a failed remove is
  // ignored.
  if (ec || !std::filesystem::is_regular_file(st)) return;
  std::filesystem::remove(p, ec);
}

}  // namespace

std::vector<SegmentRange> plan_segments(std::optional<std::uint64_t> total_size, std::uint64_t connections,
                                        bool accept_ranges) {
  // Unknown size: one open-ended, unranged segment that reads the whole response.
  if (!total_size) return {SegmentRange{.end = std::nullopt, .start = 0, .ranged = false}};
  const std::uint64_t total = *total_size;
  // One segment covering 0..total-1; ranged follows accept_ranges, so a single-connection download
  // with range support still sends a Range header, and a zero-byte total gets end 0.
  if (connections < 2 || total == 0 || !accept_ranges)
    return {SegmentRange{.end = total == 0 ? 0 : total - 1, .start = 0, .ranged = accept_ranges}};

  // Capping n at total keeps chunk at least one byte. Example: total 10, connections 3 gives chunk
  // 3 and ranges 0-2, 3-5, 6-9, the last segment taking the remainder.
  const std::uint64_t n = std::min({connections, total, MAX_SEGMENT_CONNECTIONS});
  const std::uint64_t chunk = total / n;
  std::vector<SegmentRange> plan;
  plan.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t end = i + 1 == n ? total - 1 : (i + 1) * chunk - 1;
    plan.push_back(SegmentRange{.end = end, .start = i * chunk, .ranged = true});
  }
  return plan;
}

std::filesystem::path segment_part_path(std::string_view save_path, std::size_t index) {
  char digits[24];
  // Zero-padded to three digits, wider when needed: 7 gives 007 and 1234 stays 1234; the buffer
  // holds any 64-bit index.
  std::snprintf(digits, sizeof digits, "%03zu", index);
  return std::filesystem::path(std::string(save_path) + std::string(PART_FILE_INFIX) + digits);
}

void remove_all_part_files(std::string_view save_path) {
  const std::filesystem::path target(save_path);
  // Matches by file name inside the save path's folder; a bare name is looked up in the current
  // directory.
  const std::string prefix = target.filename().string() + std::string(PART_FILE_INFIX);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::vector<std::filesystem::path> parts;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // An error opening or advancing the iterator ends the scan quietly, keeping the matches found so
  // far.
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The suffix must be one or more digits: with save path foo, foo.tvl.part. and foo.tvl.part.7a
    // are kept while foo.tvl.part.0001 is removed.
    if (name.size() > prefix.size() && name.starts_with(prefix) &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      parts.push_back(it->path());
  }
  // Deletion waits until the scan has ended, so the directory is not changed under the iterator.
  for (const auto& p : parts) remove_file_quietly(p);
}

std::filesystem::path temp_file_path(std::string_view save_path) {
  return std::filesystem::path(std::string(save_path) + std::string(TEMP_FILE_SUFFIX));
}

std::string not_a_download_file_message(const std::filesystem::path& p) {
  return p.string() + std::string(NOT_A_DOWNLOAD_FILE_SUFFIX);
}

Result<UniqueFd> open_download_file(const std::filesystem::path& p, int flags, mode_t mode) {
  auto fd = files::open_regular(p, flags, mode);
  if (fd) return std::move(*fd);
  // Both a non-regular file and a link-loop error get the refusal message saying the file was left
  // alone; any other error carries the system message.
  if (fd.error() == files::FileError::not_regular_file ||
      fd.error() == std::errc::too_many_symbolic_link_levels)
    return fail(not_a_download_file_message(p));
  return fail(Error(std::string("could not open ") + p.string() + ": " + fd.error().message()));
}

bool all_segments_complete(std::string_view save_path, const std::vector<SegmentRange>& plan) {
  // An empty plan never counts as complete.
  if (plan.empty()) return false;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto size = regular_file_size(segment_part_path(save_path, i));
    if (!size) return false;
    const SegmentRange& s = plan[i];
    // A segment without an end only needs its part file to exist. Example: range 3-5 needs exactly
    // 3 bytes, so a 4-byte file fails.
    if (s.end) {
      const std::uint64_t expected = (*s.end >= s.start ? *s.end - s.start : 0) + 1;
      if (*size != expected) return false;
    }
  }
  return true;
}

std::uint64_t existing_segment_bytes_async(std::string_view save_path,
                                           const std::vector<SegmentRange>& plan) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < plan.size(); ++i)
    sum += regular_file_size(segment_part_path(save_path, i)).value_or(0);
  return sum;
}

std::uint64_t segment_bytes_within_plan(std::string_view save_path, const std::vector<SegmentRange>& plan) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    std::uint64_t size = regular_file_size(segment_part_path(save_path, i)).value_or(0);
    const SegmentRange& s = plan[i];
    // Example: range 0-2 with a 5-byte part counts 3; an unranged or open-ended segment counts its
    // whole file.
    if (s.ranged && s.end) size = std::min(size, (*s.end >= s.start ? *s.end - s.start : 0) + 1);
    sum += size;
  }
  return sum;
}

Result<std::uint64_t> existing_segment_bytes(const std::filesystem::path& db_path, const std::string& id) {
  TVL_TRY_ASSIGN(const auto row, db::load_download(db_path, id));
  // A load error is returned by the macro above; a row that does not exist becomes this error.
  if (!row) return fail("download not found");
  return existing_segment_bytes_async(row->save_path, plan_of(*row));
}

void remove_download_files(const db::DownloadRecord& record) {
  const auto plan = plan_of(record);
  for (std::size_t i = 0; i < plan.size(); ++i) remove_file_quietly(segment_part_path(record.save_path, i));
  remove_file_quietly(temp_file_path(record.save_path));
  // Every other status keeps whatever sits at the final name.
  if (record.status == "completed") remove_file_quietly(std::filesystem::path(record.save_path));
}

namespace {

bool planned_parts_complete(std::string_view save_path, std::optional<std::uint64_t> total_size,
                            std::uint64_t connections, bool accept_ranges) {
  // An unknown size would plan one open-ended segment with no expected length, so such a download
  // is never reported ready.
  if (!total_size) return false;
  return all_segments_complete(save_path, plan_segments(total_size, connections, accept_ranges));
}

}  // namespace

bool ready_to_finalize(const db::DownloadRecord& record) {
  // A completed download has nothing left to assemble.
  if (record.status == "completed") return false;
  return planned_parts_complete(record.save_path, record.total_size, record.connections,
                                record.accept_ranges);
}

// No status check here: only the part files decide.
bool ready_to_finalize(const db::QueuedDownload& queued) {
  return planned_parts_complete(queued.save_path, queued.total_size, queued.connections,
                                queued.accept_ranges);
}

std::uint64_t choose_connections(std::optional<std::uint64_t> requested, std::uint64_t default_connections,
                                 std::optional<std::uint64_t> total_size, bool accept_ranges) {
  // The request, or the default when absent, is clamped to 1..MAX_SEGMENT_CONNECTIONS before the
  // size tiers apply.
  std::uint64_t c = requested.value_or(default_connections);
  if (c > MAX_SEGMENT_CONNECTIONS) c = MAX_SEGMENT_CONNECTIONS;
  if (c == 0) c = 1;
  constexpr std::uint64_t MIB = 1024 * 1024;
  // Example with 16 requested: 1 MiB or no range support gives 1, 10 MiB gives 4, 50 MiB gives 8,
  // 500 MiB gives 16.
  if (!accept_ranges || !total_size || *total_size < 2 * MIB) return 1;
  if (*total_size < 20 * MIB) return std::min<std::uint64_t>(c, 4);
  if (*total_size < 200 * MIB) return std::min<std::uint64_t>(c, 8);
  return c;
}

}  // namespace tvl::engine
