/*
 * Builds the segment map of one download by loading its row, planning its segments again from the
 * stored size, connection count and range support, and measuring each segment's part file on disk
 * to derive a status. The result is then turned into a JSON array. Nothing is written.
 */
#include "engine/segment_progress.hpp"

#include <limits>
#include <system_error>

#include "db/download_store.hpp"
#include "engine/segments.hpp"
#include "engine/state.hpp"

namespace tvl::engine {
namespace {

std::optional<std::uint64_t> segment_length(const SegmentRange& segment) {
  if (!segment.end) return std::nullopt;
  // The end is inclusive: start 0 and end 99 give 100 bytes. An end before the start counts as 1
  // byte.
  const std::uint64_t span = *segment.end >= segment.start ? *segment.end - segment.start : 0;
  // A span of the maximum value cannot take the +1 without wrapping to 0, so it is kept as it is.
  return span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
}

std::optional<std::uint64_t> part_length(const std::filesystem::path& part) {
  std::error_code ec;
  // A missing or unreadable part reports an error code and becomes nullopt, which the caller
  // treats as nothing on disk.
  const std::uintmax_t length = std::filesystem::file_size(part, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

// Order matters: a full part counts as complete even while the download is paused or failed, and a
// segment is "receiving" only while downloading with bytes on disk.
std::string_view segment_status(const db::DownloadRecord& row, const SegmentProgress& s) {
  if (row.status == STATUS_COMPLETED) return SEGMENT_COMPLETE;
  if (s.total && s.downloaded >= *s.total) return SEGMENT_COMPLETE;
  if (row.status == STATUS_PAUSED) return SEGMENT_PAUSED;
  if (row.status == STATUS_FAILED) return SEGMENT_FAILED;
  if (row.status == STATUS_DOWNLOADING && s.downloaded > 0) return SEGMENT_RECEIVING;
  return SEGMENT_WAITING;
}

}  // namespace

Result<std::vector<SegmentProgress>> download_segment_progress(const std::filesystem::path& db_path,
                                                               const std::string& id) {
  TVL_TRY_ASSIGN(const auto row, db::load_download(db_path, id));
  if (!row) return fail(std::string(SEGMENT_PROGRESS_NOT_FOUND_MESSAGE));

  const auto plan = plan_segments(row->total_size, row->connections, row->accept_ranges);
  std::vector<SegmentProgress> out;
  out.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SegmentProgress s;
    s.index = i;
    s.start = plan[i].start;
    s.end = plan[i].end;
    s.total = segment_length(plan[i]);
    // Part i is the file for plan entry i.
    if (auto length = part_length(segment_part_path(row->save_path, i))) {
      s.downloaded = *length;
    } else if (row->status == STATUS_COMPLETED) {
      // Finalisation removed the parts: a finished download counts each segment as whole.
      s.downloaded = s.total ? *s.total : (i == 0 ? row->downloaded : 0);
    }
    s.status = std::string(segment_status(*row, s));
    out.push_back(std::move(s));
  }
  return out;
}

json::Json segment_progress_to_json(const std::vector<SegmentProgress>& segments) {
  json::Json list = json::Json::array();
  for (const auto& s : segments) {
    json::Json item = json::Json::object();
    item["index"] = s.index;
    item["start"] = s.start;
    // An open end or an unknown total is written as JSON null.
    item["end"] = s.end ? json::Json(*s.end) : json::Json(nullptr);
    item["downloaded"] = s.downloaded;
    item["total"] = s.total ? json::Json(*s.total) : json::Json(nullptr);
    item["status"] = s.status;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace tvl::engine
