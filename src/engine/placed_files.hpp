#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/file_identity.hpp"
#include "db/download_store.hpp"

namespace tvl::engine {

// The file at `path` is the one the program last gave download `id` as its finished file.
bool is_own_finished_file(const std::filesystem::path& db_path, const std::string& id,
                          const std::filesystem::path& path);

// The part files and the temporary file, and the final file when it is the download's own: the
// file the program placed there, or, for a completed row of which no placed file is known at its
// save path (rows of earlier versions, say), the file its row lists. Failures are ignored.
void remove_download_files(const std::filesystem::path& db_path, const db::DownloadRecord& record);

// At start-up, before interrupted downloads are reset, for each `finalizing` row left in the
// middle of placing its finished file: when the file at the recorded final name is the one
// recorded before the rename, what is left of the parts it was joined from goes (under the name
// they had) and the row reads `completed` at that name (`failed`, when its length is wrong).
// Otherwise the row names its parts again and is left to the reset and the finalisation recovery.
// A row that recorded no parts' place (earlier versions) has them under its save path; when they
// are all whole there, they are joined again rather than dropped for a file placed before them.
// Returns what could not be done.
std::vector<Error> complete_interrupted_placements(const std::filesystem::path& db_path);

}  // namespace tvl::engine
