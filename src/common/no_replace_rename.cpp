/*
 * Moves a file to a new name without replacing whatever is there, trying three ways in turn:
 * renameat2 with RENAME_NOREPLACE, then a hard link followed by removal of the source, then an
 * exclusive create of the target and a plain rename over that reservation. Each way is tried only
 * when the one before failed with an error that file systems give for a missing feature; any other
 * error is returned as it is. All three system calls go through one process-wide pointer that
 * ScopedRenameCalls sets and clears, so tests can stand in for them.
 */
#include "common/no_replace_rename.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "common/files.hpp"
#include "common/unique_fd.hpp"

namespace tvl {
namespace {

// Null while no ScopedRenameCalls lives; each call_ wrapper reads it on every call and uses the
// system call when it, or the member that wrapper needs, is empty.
std::atomic<const RenameCalls*> replaced_calls{nullptr};

std::error_code last_error() {
  // Callers take this straight after the failing call, since any later call may change errno.
  return {errno, std::generic_category()};
}

int call_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  const RenameCalls* calls = replaced_calls.load();
  if (calls && calls->renameat2) return calls->renameat2(from_dir, from, to_dir, to, flags);
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

int call_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  const RenameCalls* calls = replaced_calls.load();
  if (calls && calls->linkat) return calls->linkat(from_dir, from, to_dir, to, flags);
  return ::linkat(from_dir, from, to_dir, to, flags);
}

int call_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const RenameCalls* calls = replaced_calls.load();
  if (calls && calls->renameat) return calls->renameat(from_dir, from, to_dir, to);
  return ::renameat(from_dir, from, to_dir, to);
}

// How file systems without the flag, or without links, answer.
bool unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM;
}

bool same_file(const struct stat& a, const struct stat& b) {
  // The same device and inode number mean the same file, whatever name leads to it.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name is taken by an empty file of our own first, so the rename that follows replaces only
// that. Should the rename fail, the reservation goes again, and only while it is still ours.
std::error_code rename_over_reservation(int from_dir, const char* from, int to_dir, const char* to) {
  // With O_EXCL the create fails when the name is already taken, and that error is returned
  // unchanged.
  auto made = files::open_regular_at(to_dir, to, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!made) return made.error();
  const UniqueFd reserved = std::move(*made);
  // The identity of the reservation, so that the later checks can tell whether the name still
  // leads to it.
  struct stat ours {};
  if (::fstat(reserved.get(), &ours) != 0) {
    const std::error_code ec = last_error();
    ::unlinkat(to_dir, to, 0);
    return ec;
  }
  const auto still_ours = [&] {
    struct stat now {};
    // With AT_SYMLINK_NOFOLLOW a link put in its place is looked at itself, not its target, so it
    // never counts as ours.
    return ::fstatat(to_dir, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, ours);
  };
  // Someone who took the name from us in between keeps it.
  if (!still_ours()) return std::make_error_code(std::errc::file_exists);
  if (call_renameat(from_dir, from, to_dir, to) == 0) return {};
  const std::error_code ec = last_error();
  if (still_ours()) ::unlinkat(to_dir, to, 0);
  return ec;
}

}  // namespace

std::error_code rename_without_replacing_at(int source_dir, const char* source, int target_dir,
                                            const char* target) {
  // Where the file system takes the flag, this is a single step that fails on a name already
  // taken.
  if (call_renameat2(source_dir, source, target_dir, target, RENAME_NOREPLACE) == 0) return {};
  // Only a refused flag falls through; a taken name and every other error end here.
  if (!unsupported(errno)) return last_error();
  // A hard link never replaces either.
  if (call_linkat(source_dir, source, target_dir, target, 0) == 0) {
    // The link gave the file its second name, and removing the first completes the move; if that
    // fails, the new name is taken back so that the source stays where it was.
    if (::unlinkat(source_dir, source, 0) != 0) {
      const std::error_code ec = last_error();
      ::unlinkat(target_dir, target, 0);
      return ec;
    }
    return {};
  }
  // EMLINK, too many links to the source, also falls back to the reservation, which needs no link.
  if (!unsupported(errno) && errno != EMLINK) return last_error();
  return rename_over_reservation(source_dir, source, target_dir, target);
}

std::error_code rename_without_replacing(const std::filesystem::path& source,
                                         const std::filesystem::path& target) {
  // With AT_FDCWD a relative path starts at the current folder; an absolute one ignores it.
  return rename_without_replacing_at(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str());
}

// Stores the address of its own copy, so the calls stay valid as long as this object lives; the
// destructor sets the system calls back.
ScopedRenameCalls::ScopedRenameCalls(RenameCalls calls) : calls_(std::move(calls)) {
  replaced_calls.store(&calls_);
}

ScopedRenameCalls::~ScopedRenameCalls() {
  replaced_calls.store(nullptr);
}

}  // namespace tvl
