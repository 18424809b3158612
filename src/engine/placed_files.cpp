#include "engine/placed_files.hpp"

#include <system_error>

#include "common/text.hpp"
#include "engine/segments.hpp"
#include "engine/state.hpp"

namespace tvl::engine {
namespace {

namespace fs = std::filesystem;

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool parts_or_temp_left(const db::DownloadRecord& record) {
  const auto plan = plan_segments(record.total_size, record.connections, record.accept_ranges);
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (something_at(segment_part_path(record.save_path, i))) return true;
  return something_at(temp_file_path(record.save_path));
}

bool matches(const std::optional<db::PlacedFile>& placed, const fs::path& path) {
  if (!placed) return false;
  const auto identity = file_identity(path);
  return identity && identity->text() == placed->identity;
}

}  // namespace

bool is_own_finished_file(const fs::path& db_path, const std::string& id, const fs::path& path) {
  auto placed = db::load_placed_file(db_path, id);
  return placed && matches(*placed, path);
}

void remove_download_files(const fs::path& db_path, const db::DownloadRecord& record) {
  const fs::path target(record.save_path);
  auto loaded = db::load_placed_file(db_path, record.id);
  const std::optional<db::PlacedFile> placed = loaded ? *loaded : std::nullopt;
  const bool own = matches(placed, target) ||
                   (record.status == STATUS_COMPLETED && !(placed && placed->path == record.save_path));
  db::DownloadRecord parts_only = record;
  parts_only.status = STATUS_CANCELLED;
  remove_download_files(parts_only);
  if (!own) return;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(target, ec))) fs::remove(target, ec);
}

std::vector<Error> complete_interrupted_placements(const fs::path& db_path) {
  std::vector<Error> problems;
  auto placements = db::load_finalizing_placements(db_path);
  if (!placements) {
    problems.push_back(std::move(placements.error()));
    return problems;
  }
  for (const auto& [id, placed] : *placements) {
    auto row = db::load_download(db_path, id);
    if (!row) {
      problems.push_back(std::move(row.error()));
      continue;
    }
    if (!*row) continue;
    const db::DownloadRecord& record = **row;
    const fs::path final_path(placed.path);
    const auto identity = file_identity(final_path);
    if (!identity || identity->text() != placed.identity || parts_or_temp_left(record)) continue;
    if (record.total_size && identity->size != *record.total_size) continue;
    if (auto done = db::complete_placed_download(
            db_path, id, placed.path, text::to_utf8_lossy(final_path.filename().string()), identity->size);
        !done)
      problems.push_back(std::move(done.error()));
  }
  return problems;
}

}  // namespace tvl::engine
