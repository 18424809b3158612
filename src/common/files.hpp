#pragma once

// The program's own files: opened without following a link and without blocking, written whole,
// and replaced through a temporary file so that a reader or a crash sees the old file or the whole
// new one. Failures are error codes, so that every caller words them in its own message.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/unique_fd.hpp"

namespace tvl::files {

// Failures of our own besides the system's errno values.
enum class FileError {
  // A link, a FIFO, a device, a socket or a folder stands where a regular file is wanted.
  not_regular_file = 1,
  // The file holds more than the caller's limit.
  too_large,
};

const std::error_category& file_category();
std::error_code make_error_code(FileError e);

template <class T>
using Outcome = std::expected<T, std::error_code>;

// Opens the regular file `name` in the folder open at `dir_fd` (AT_FDCWD: the current folder, or a
// whole path). `flags` are the access mode and O_CREAT, O_EXCL, O_TRUNC or O_APPEND as wanted. A link
// as the last component is never followed, a dangling one not created through either: ELOOP. A
// FIFO or a device is not waited for and, like a folder, gives `not_regular_file`. A file created
// here gets `mode` less the umask. The descriptor blocks as usual and is closed on exec.
Outcome<UniqueFd> open_regular_at(int dir_fd, const char* name, int flags, mode_t mode = 0600);
Outcome<UniqueFd> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// Writes every byte, resuming after interruptions and short writes. A write that takes nothing
// counts as a full disk.
std::error_code write_all(int fd, const void* data, std::size_t size);
inline std::error_code write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}

// Reads from the current position to the end; more than `max_bytes` gives `too_large`.
Outcome<std::string> read_all(int fd, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The whole content of a regular file (see open_regular_at). A file whose size already passes
// `max_bytes` is refused before anything is read.
Outcome<std::string> read_regular_at(int dir_fd, const char* name,
                                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
Outcome<std::string> read_regular(const std::filesystem::path& path,
                                  std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// What copy_to_end reads into and writes from where the kernel cannot copy between two files:
// `size` bytes, made (zero-filled) only when first needed and kept for the copies that follow.
// The copies that share one also share what was learnt: once the kernel refused, they no longer
// ask it.
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t size) : size_(size) {}

  std::span<char> bytes();
  bool kernel_refused() const { return kernel_refused_; }
  void set_kernel_refused() { kernel_refused_ = true; }

 private:
  std::size_t size_;
  std::vector<char> bytes_;
  bool kernel_refused_ = false;
};

// Where a copy failed, so that each caller names the file in its own words.
struct CopyFailure {
  enum class Step {
    kernel_copy,  // copy_file_range(2): either file
    read,         // the source
    write,        // the target
    query,        // the source's length (copy_whole)
  };
  Step step;
  std::error_code code;
};

// Copies from the current position of `in` to its end, but no more than `limit` bytes, to the
// current position of `out`, and returns how many bytes went. Inside the kernel while it copies;
// where it answers that it cannot copy between these files (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP,
// EPERM, EBADF), or with nothing at the very start (as some file systems do for files they cannot
// copy, though they are not empty), through `buffer`. The count is what went, which need not be the
// source's length when another writer changes it meanwhile: callers that delete the source compare.
std::expected<std::uint64_t, CopyFailure> copy_to_end(
    int in, int out, CopyBuffer& buffer, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// What copy_whole gave: the bytes that went, and the source's length they are measured by.
struct CopiedLength {
  std::uint64_t copied = 0;
  std::uint64_t length = 0;
  bool whole() const { return copied == length; }
};

// copy_to_end from a source just opened, whose length is read before and after: `length` is the
// length it had before or, when the copy matched that, the length it has after. So a source that
// another writer cut short or extended meanwhile is not taken as copied whole. Callers that delete
// the source go on only when the copy is whole.
std::expected<CopiedLength, CopyFailure> copy_whole(int in, int out, CopyBuffer& buffer);

// The kernel copy that copy_to_end goes through: copy_file_range(2) of up to `length` bytes at
// the files' own positions. Tests put one in place that answers as some file systems do, or that
// changes the source as it is copied. Not nested, and set while no copy runs.
using KernelCopyCall = std::function<ssize_t(int in, int out, std::size_t length)>;
class ScopedKernelCopy {
 public:
  explicit ScopedKernelCopy(KernelCopyCall call);
  ~ScopedKernelCopy();
  ScopedKernelCopy(const ScopedKernelCopy&) = delete;
  ScopedKernelCopy& operator=(const ScopedKernelCopy&) = delete;

 private:
  KernelCopyCall call_;
};

// How replace_file treats the new file and the one it replaces.
struct ReplacePolicy {
  // The new file's mode, exactly: the umask neither narrows nor widens it.
  mode_t mode = 0600;
  // The bytes reach the disk before the rename, and the rename before the call returns.
  bool durable = false;
  // A regular file replaced hands on its owner (where the system allows it) and its owner's
  // permission bits; group and others still get only what `mode` gives them.
  bool keep_owner = false;
  // A link under the name stays as it is and gives ELOOP, for names a user may have linked
  // elsewhere; otherwise the link itself is replaced.
  bool refuse_link = false;
};

// Replaces `name` in the folder open at `dir_fd` with `bytes`: they go to a fresh, exclusively
// created temporary name in the same folder (short, starting with a dot, extension "tmp") that is
// renamed over `name`. Whatever stands under `name` is never opened: a link is not written through
// and a FIFO not waited on, both are replaced (a link only without `refuse_link`); a folder there
// stays and gives EISDIR. On failure the temporary file is gone and `name` is as it was.
std::error_code replace_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                                const ReplacePolicy& policy);
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes,
                             const ReplacePolicy& policy);

// Whether `name` is one of replace_file's temporary names, for the cleaners of folders that a
// crash may have left one in.
bool is_temporary_name(std::string_view name);

// Creates `folder` with every missing parent, each new one with exactly `mode`. Folders that exist,
// links to folders among them, are used as they are; anything else in the way gives ENOTDIR.
std::error_code create_folders(const std::filesystem::path& folder, mode_t mode);

}  // namespace tvl::files

template <>
struct std::is_error_code_enum<tvl::files::FileError> : std::true_type {};
