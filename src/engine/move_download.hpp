#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/file_identity.hpp"
#include "common/no_replace_rename.hpp"
#include "db/download_store.hpp"
#include "engine/state.hpp"

namespace tvl::engine {

inline constexpr std::string_view ALREADY_MOVING_MESSAGE = "download is already being moved";
inline constexpr std::string_view CHOOSE_DESTINATION_MESSAGE = "choose a destination folder";
// Names the `saveDir` argument in the errors of folder checks.
inline constexpr std::string_view MOVE_TARGET_WHAT = "move target";
inline constexpr std::string_view CREATE_DESTINATION_PREFIX = "create destination folder ";
inline constexpr std::string_view NOT_A_FOLDER_PREFIX = "destination is not a folder: ";
inline constexpr std::string_view MOVE_NOT_FOUND_MESSAGE = "download not found";
inline constexpr std::string_view MOVE_FINALIZING_MESSAGE =
    "download is finalizing its completed segments; wait for it to finish, then move it";
inline constexpr std::string_view WORKERS_DID_NOT_STOP_MESSAGE =
    "download workers did not stop in time; the original files were left untouched";
inline constexpr std::string_view PARTS_MISSING_PREFIX = "partial download files are missing from ";
inline constexpr std::string_view COMPLETED_FILE_GONE_PREFIX = "downloaded file no longer exists at ";
inline constexpr std::string_view DESTINATION_CONTAINS_PREFIX = "destination already contains ";
inline constexpr std::string_view INVALID_FILE_NAME_PREFIX = "download has an unusable file name: ";
inline constexpr std::string_view MOVE_FILES_MESSAGE = "move download files";
inline constexpr std::string_view UPDATE_DESTINATION_MESSAGE = "update download destination";
// Followed by "<where it is> (its place is <where it belongs>: <why>)" for each, "; " between.
inline constexpr std::string_view STRANDED_FILES_PREFIX =
    "the move failed and these files could not be put back, the next start tries again: ";

// A copy of a move in progress is written under the target's name followed by this.
inline constexpr std::string_view MOVE_COPY_SUFFIX = ".tvl-move";
// Folder beside the database where each move notes what it does until it has ended.
inline constexpr std::string_view MOVE_JOURNAL_FOLDER = "moves";
inline constexpr std::string_view MOVE_JOURNAL_MESSAGE = "note the move of the download";

// How long a move waits for the run task of the download to end, and how often it looks.
inline constexpr std::chrono::milliseconds MOVE_STOP_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds MOVE_STOP_POLL{50};

// Told the identity of a copy that has taken its target's name, before its source goes; a failure
// ends that file's move with the copy removed.
using OnCopyPlaced = std::function<Status(const FileIdentity& copy)>;
using FileMover = std::function<Status(const std::filesystem::path& source,
                                       const std::filesystem::path& target, const OnCopyPlaced& placed)>;
using Renamer =
    std::function<std::error_code(const std::filesystem::path& source, const std::filesystem::path& target)>;

// Tests shorten the wait and put a failing mover in place to reach the failure paths.
struct MoveOptions {
  std::chrono::milliseconds stop_timeout = MOVE_STOP_TIMEOUT;
  FileMover move_file;  // empty: move_one_file
};

// The body of `move_download`: moves the download's finished, temporary and part files into
// `save_dir` and points its row there, the record of its own finished file with it (the new
// place, and a copy's identity). A running download is paused, waited for and queued again
// afterwards; any other keeps its status. A failure once files have moved puts them back.
// Returns the row as stored at the end.
Result<db::DownloadRecord> relocate_download(const AppState& state, const std::string& id,
                                             std::string_view save_dir, const MoveOptions& options = {});

// Moves one file, creating the target's folder: a rename, or where that fails (another file
// system, say) a copy under the temporary name beside the target, renamed to the target when
// whole (as long as its source, both measured through their open files), `placed` told, then the
// source deleted. An existing target is never overwritten or deleted.
Status move_one_file(const std::filesystem::path& source, const std::filesystem::path& target,
                     const Renamer& rename = rename_without_replacing, const OnCopyPlaced& placed = {});

// "<target>.tvl-move".
std::filesystem::path move_copy_path(const std::filesystem::path& target);

// At start-up, before interrupted downloads are reset: every move the program did not finish
// gets its download back with the status it had before, at the place that holds its files
// whole (put back where the move had only got part of the way), and partial copies are deleted.
// A note that does not fit its download is left alone and comes back among the problems.
std::vector<Error> recover_interrupted_moves(const std::filesystem::path& db_path);

}  // namespace tvl::engine
