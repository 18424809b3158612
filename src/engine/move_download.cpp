#include "engine/move_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "engine/categories.hpp"
#include "engine/control.hpp"
#include "engine/scheduler.hpp"
#include "engine/segments.hpp"

namespace tvl::engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using MoveList = std::vector<std::pair<fs::path, fs::path>>;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// An error while looking counts as "not there".
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool can_examine(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::error_code copy_bytes(int in, int out) {
  // Inside the kernel where the file systems allow it, through a buffer otherwise.
  bool kernel_copy = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
        return last_error();
      kernel_copy = false;
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      done += w;
    }
  }
}

// Copies into a target that must not exist yet; `created` tells whether the target is ours to
// delete. The copy is on disk before this returns, since the source is deleted next.
std::error_code copy_into_new_file(const fs::path& source, const fs::path& target, bool& created) {
  created = false;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return last_error();
  created = true;
  // The creation mask must not narrow who may read the moved file.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return last_error();
  if (auto ec = copy_bytes(in.get(), out.get())) return ec;
  if (::fsync(out.get()) != 0) return last_error();
  if (int err = out.close(); err != 0) return std::error_code(err, std::generic_category());
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Location of a path: letter case belongs to a name on this platform, so only the spelling is
// made regular ("." parts, doubled and trailing slashes).
std::string location_key(const fs::path& p) {
  std::string key = text::to_utf8_lossy(p.lexically_normal().string());
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Also one place when the folders are one under two spellings (a link to the folder, say).
bool same_location(const fs::path& old_path, const fs::path& new_path) {
  if (location_key(old_path) == location_key(new_path)) return true;
  if (old_path.filename() != new_path.filename()) return false;
  fs::path old_folder = old_path.parent_path();
  if (old_folder.empty()) old_folder = ".";
  std::error_code ec;
  return fs::equivalent(old_folder, new_path.parent_path(), ec) && !ec;
}

Result<MoveList> build_move_list(const fs::path& old_path, const fs::path& new_path) {
  MoveList list;
  if (exists_quietly(old_path)) list.emplace_back(old_path, new_path);
  const fs::path old_temp = temp_file_path(old_path.string());
  if (exists_quietly(old_temp)) list.emplace_back(old_temp, temp_file_path(new_path.string()));

  const fs::path folder = old_path.parent_path();
  const std::string old_name = old_path.filename().string();
  const std::string new_name = new_path.filename().string();
  bool listed = false;
  if (!folder.empty() && exists_quietly(folder) && text::is_valid_utf8(old_name) &&
      text::is_valid_utf8(new_name)) {
    const std::string old_prefix = old_name + std::string(PART_FILE_INFIX);
    const std::string new_prefix = new_name + std::string(PART_FILE_INFIX);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const std::string name = text::to_utf8_lossy(it->path().filename().string());
      if (name.starts_with(old_prefix))
        list.emplace_back(it->path(), new_path.parent_path() / (new_prefix + name.substr(old_prefix.size())));
    }
    if (ec) return fail(ec.message());
    listed = true;
  }
  if (listed && list.size() >= 2)
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  return list;
}

// A stored name that is not one plain component would place the file outside the destination.
bool plain_file_name(const std::string& name) {
  const fs::path p(name);
  return !name.empty() && name != "." && name != ".." && p.filename() == p && !p.has_root_path();
}

void put_back(const MoveList& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)move_one_file(it->second, it->first);
}

// The row's status before the move, and what it gets back afterwards.
struct Restore {
  bool was_active = false;
  std::string first_status;
  std::string status;
  std::optional<std::string> error;
};

// The scheduler is called by the move once the id has left `moving_ids`.
void restore_status(const AppState& state, const std::string& id, const Restore& restore) {
  (void)db::set_download_status(state.db_path, id, restore.status, restore.error);
  emit_download_updated(state, id);
}

// A download stops only when its run task has left `active`.
Status wait_for_run_task(const AppState& state, const std::string& id, const Restore& restore,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!state.active->contains(id)) return {};
    if (Clock::now() >= deadline) {
      restore_status(state, id, restore);
      return fail(std::string(WORKERS_DID_NOT_STOP_MESSAGE));
    }
    std::this_thread::sleep_for(MOVE_STOP_POLL);
  }
}

// Beyond the targets of the list, the new place must hold neither a file of the download's name
// nor its part or temporary files, and no other download's row may hold it: the download would
// later overwrite that file when it completes, or share its files with the other one.
Status check_conflicts(const AppState& state, const std::string& id, const fs::path& new_path,
                       const MoveList& list) {
  for (const auto& [source, target] : list) {
    if (source != target && exists_quietly(target))
      return fail(std::string(DESTINATION_CONTAINS_PREFIX) + target.string());
  }
  TVL_TRY_ASSIGN(const auto rows, db::load_all_downloads(state.db_path));
  ReservedTargets others;
  for (const auto& row : rows)
    if (row.id != id) others.add(row.save_path);
  if (destination_taken(new_path, others))
    return fail(std::string(DESTINATION_CONTAINS_PREFIX) + new_path.string());
  return {};
}

// Steps from the second read of the row on; the caller restores the status when they fail.
Result<db::DownloadRecord> move_files_and_row(const AppState& state, const std::string& id,
                                              const fs::path& destination, const Restore& restore,
                                              const MoveOptions& options) {
  TVL_TRY_ASSIGN(const auto row, db::load_download(state.db_path, id));
  if (!row) return fail(std::string(MOVE_NOT_FOUND_MESSAGE));
  if (!plain_file_name(row->filename)) return fail(std::string(INVALID_FILE_NAME_PREFIX) + row->filename);
  const fs::path old_path(row->save_path);
  const fs::path new_path = destination / row->filename;

  if (!same_location(old_path, new_path)) {
    TVL_TRY_ASSIGN(const auto list, build_move_list(old_path, new_path));
    if (list.empty() && row->downloaded != 0)
      return fail(std::string(PARTS_MISSING_PREFIX) + old_path.string());
    if (restore.first_status == STATUS_COMPLETED && !can_examine(old_path))
      return fail(std::string(COMPLETED_FILE_GONE_PREFIX) + old_path.string());
    TVL_TRY(check_conflicts(state, id, new_path, list));

    MoveList moved;
    for (const auto& pair : list) {
      Status s = options.move_file ? options.move_file(pair.first, pair.second)
                                   : move_one_file(pair.first, pair.second);
      if (!s) {
        put_back(moved);
        return fail(std::move(s.error()).context(std::string(MOVE_FILES_MESSAGE)));
      }
      moved.push_back(pair);
    }
    if (auto s = db::update_download_save_path(state.db_path, id, text::to_utf8_lossy(new_path.string()));
        !s) {
      put_back(moved);
      return fail(std::move(s.error()).context(std::string(UPDATE_DESTINATION_MESSAGE)));
    }
  }

  TVL_TRY(db::set_download_status(state.db_path, id, restore.status, restore.error));
  emit_download_updated(state, id);
  TVL_TRY_ASSIGN(auto final_row, db::load_download(state.db_path, id));
  if (!final_row) return fail(std::string(MOVE_NOT_FOUND_MESSAGE));
  return std::move(*final_row);
}

Result<db::DownloadRecord> relocate_guarded(const AppState& state, const std::string& id,
                                            std::string_view save_dir, const MoveOptions& options,
                                            bool& reschedule) {
  const std::string_view trimmed = text::trim_unicode_space(save_dir);
  if (trimmed.empty()) return fail(std::string(CHOOSE_DESTINATION_MESSAGE));
  const fs::path destination{std::string(trimmed)};

  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return fail(Error(ec.message()).context(std::string(CREATE_DESTINATION_PREFIX) + destination.string()));
  if (!fs::is_directory(destination, ec))
    return fail(std::string(NOT_A_FOLDER_PREFIX) + destination.string());

  TVL_TRY_ASSIGN(const auto row, db::load_download(state.db_path, id));
  if (!row) return fail(std::string(MOVE_NOT_FOUND_MESSAGE));
  if (row->status == STATUS_MOVING) return fail(std::string(ALREADY_MOVING_MESSAGE));
  if (row->status == STATUS_FINALIZING) return fail(std::string(MOVE_FINALIZING_MESSAGE));

  Restore restore;
  restore.first_status = row->status;
  restore.was_active =
      row->status == STATUS_QUEUED || row->status == STATUS_PROBING || row->status == STATUS_DOWNLOADING;
  restore.status = restore.was_active ? std::string(STATUS_QUEUED) : row->status;
  if (row->status == STATUS_FAILED) restore.error = row->error;
  reschedule = restore.was_active;

  if (restore.was_active) TVL_TRY(pause_one_download(state, id));
  // A download paused or cancelled just before may still have its run task winding down; its
  // workers must not be writing while the files move.
  if (restore.was_active || state.active->contains(id))
    TVL_TRY(wait_for_run_task(state, id, restore, options.stop_timeout));

  TVL_TRY(db::set_download_status(state.db_path, id, std::string(STATUS_MOVING), std::nullopt));
  emit_download_updated(state, id);

  auto moved = move_files_and_row(state, id, destination, restore, options);
  if (!moved) restore_status(state, id, restore);
  return moved;
}

}  // namespace

std::error_code rename_without_replacing(const fs::path& source, const fs::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without the flag: a hard link never replaces either.
  if (::link(source.c_str(), target.c_str()) != 0) return last_error();
  if (::unlink(source.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(target.c_str());
    return ec;
  }
  return {};
}

Status move_one_file(const fs::path& source, const fs::path& target, const Renamer& rename) {
  if (source == target) return {};
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const std::error_code rename_error =
      rename ? rename(source, target) : rename_without_replacing(source, target);
  if (!rename_error) return {};

  bool created = false;
  if (const auto copy_error = copy_into_new_file(source, target, created)) {
    if (created) remove_quietly(target);
    return fail("could not move " + source.string() + " to " + target.string() +
                " (rename: " + rename_error.message() + "; copy fallback: " + copy_error.message() + ")");
  }
  // A source that is already gone leaves the copy as the only one, so it stays.
  std::error_code remove_error;
  fs::remove(source, remove_error);
  if (remove_error) {
    remove_quietly(target);
    return fail("copied " + source.string() +
                " but could not remove the original: " + remove_error.message());
  }
  return {};
}

Result<db::DownloadRecord> relocate_download(const AppState& state, const std::string& id,
                                             std::string_view save_dir, const MoveOptions& options) {
  if (!state.moving_ids->insert(id)) return fail(std::string(ALREADY_MOVING_MESSAGE));
  bool reschedule = false;
  auto moved = [&] {
    // Every way out of the move, a failure included, lets the id go again.
    struct LeaveMoving {
      const AppState& state;
      const std::string& id;
      ~LeaveMoving() { state.moving_ids->remove(id); }
    } leave{state, id};
    return relocate_guarded(state, id, save_dir, options, reschedule);
  }();
  // Only now may the scheduler start it: it starts no download that is being moved.
  if (reschedule) schedule_queued_downloads(state);
  if (moved) {
    // The row as it stands after the restart, if the scheduler made one.
    if (auto again = db::load_download(state.db_path, id); again && *again) return std::move(**again);
  }
  return moved;
}

}  // namespace tvl::engine
