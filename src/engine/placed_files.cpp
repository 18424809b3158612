#include "engine/placed_files.hpp"

#include <system_error>

#include "common/text.hpp"
#include "engine/run_task.hpp"
#include "engine/segments.hpp"
#include "engine/state.hpp"

namespace tvl::engine {
namespace {

namespace fs = std::filesystem;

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
  const auto note = [&](Status done) {
    if (!done) problems.push_back(std::move(done.error()));
  };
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
    // Rows of earlier versions recorded no parts' place: the parts are under the row's name.
    const std::string parts_path = placed.parts_path.value_or(record.save_path);
    const fs::path final_path(placed.path);
    const auto identity = file_identity(final_path);
    if (!placed.parts_path &&
        all_segments_complete(parts_path,
                              plan_segments(record.total_size, record.connections, record.accept_ranges))) {
      // A run that had not placed its file yet keeps the earlier one known until it does: whole
      // parts beside it are new data, joined again by the finalisation recovery.
      continue;
    }
    if (!identity || identity->text() != placed.identity) {
      // Not renamed yet, or changed since: the parts are the download's data again, under the
      // name they were joined from.
      if (record.save_path != parts_path)
        note(db::update_download_target(db_path, id, parts_path,
                                        text::to_utf8_lossy(fs::path(parts_path).filename().string())));
      note(db::end_placement(db_path, id));
      continue;
    }
    // The joined file has its final name: what is left of its parts goes, under the name they had.
    db::DownloadRecord parts = record;
    parts.save_path = parts_path;
    parts.status = STATUS_FINALIZING;
    remove_download_files(parts);
    const std::string filename = text::to_utf8_lossy(final_path.filename().string());
    if (record.total_size && identity->size != *record.total_size) {
      // As the run would have ended: the file stays under its name, the row says why.
      if (record.save_path != placed.path)
        note(db::update_download_target(db_path, id, placed.path, filename));
      note(db::end_placement(db_path, id));
      note(db::update_download_state(db_path, id, std::string(STATUS_FAILED), 0, 0,
                                     size_verification_message(*record.total_size, identity->size)));
      continue;
    }
    note(db::complete_placed_download(db_path, id, placed.path, filename, identity->size));
  }
  return problems;
}

}  // namespace tvl::engine
