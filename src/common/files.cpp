/*
 * Opens, reads, copies and replaces files through raw descriptors, and reports errno values or
 * FileError codes as std::error_code. Both readers open through open_regular_at. copy_to_end tries
 * copy_file_range first and falls back to read and write_all through a CopyBuffer, which remembers
 * a refusal across the copies that share it. replace_file_at writes a temporary file under a fresh
 * name and renames it over the target, and is_temporary_name recognises such names.
 * ScopedKernelCopy swaps the kernel copy through one shared atomic pointer.
 */
#include "common/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace tvl::files {

namespace fs = std::filesystem;

namespace {

// Gives FileError values a category name and messages; a value outside the enum falls past the
// switch to the generic text.
class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tvl.files"; }
  std::string message(int value) const override {
    switch (static_cast<FileError>(value)) {
      case FileError::not_regular_file:
        return "not a regular file";
      case FileError::too_large:
        return "file too large";
    }
    return "unknown file error";
  }
};

std::error_code last_error() {
  return {errno, std::generic_category()};
}

constexpr std::string_view TEMPORARY_PREFIX = ".tvl-";
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

// Short whatever the target's name, so that a target of 255 bytes can still be replaced; unique per
// process and call, so that concurrent writers never share one.
std::string temporary_name() {
  // Shared by all threads; fetch_add gives each call its own number within the process.
  static std::atomic<unsigned> counter{0};
  char name[64];
  // With pid 4242 and counter 7 this gives ".tvl-4242-7.tmp"; even the longest pid and counter fit
  // the 64-byte buffer.
  std::snprintf(name, sizeof name, "%.*s%ld-%u%.*s", static_cast<int>(TEMPORARY_PREFIX.size()),
                TEMPORARY_PREFIX.data(), static_cast<long>(::getpid()), counter.fetch_add(1),
                static_cast<int>(TEMPORARY_SUFFIX.size()), TEMPORARY_SUFFIX.data());
  return name;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A bare file name has an empty parent, so the current folder is opened instead.
Outcome<UniqueFd> open_folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(last_error());
  return dir;
}

}  // namespace

const std::error_category& file_category() {
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileError e) {
  return {static_cast<int>(e), file_category()};
}

Outcome<UniqueFd> open_regular_at(int dir_fd, const char* name, int flags, mode_t mode) {
  int raw;
  do {
    // O_NOFOLLOW turns a final link into ELOOP, and O_NONBLOCK keeps a FIFO from waiting for its
    // other end; retried while interrupted.
    raw = ::openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // A FIFO without a reader gives ENXIO when opened for writing, a folder EISDIR.
    if (errno == ENXIO || errno == EISDIR) return std::unexpected(FileError::not_regular_file);
    return std::unexpected(last_error());
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // fstat checks the descriptor actually opened, so whatever the name pointed to at open time is
  // what gets judged.
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError::not_regular_file);
  // Blocking is restored only when the caller did not ask for O_NONBLOCK; a failing fcntl leaves
  // the descriptor non-blocking.
  if ((flags & O_NONBLOCK) == 0) {
    if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0)
      (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

Outcome<UniqueFd> open_regular(const fs::path& path, int flags, mode_t mode) {
  return open_regular_at(AT_FDCWD, path.c_str(), flags, mode);
}

std::error_code write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {ENOSPC, std::generic_category()};
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Outcome<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return out;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::unexpected(FileError::too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Outcome<std::string> read_regular_at(int dir_fd, const char* name, std::size_t max_bytes) {
  auto fd = open_regular_at(dir_fd, name, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
  // The size is checked first so an oversized file costs no reading; read_all still holds the
  // limit if the file grows after this fstat.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(FileError::too_large);
  return read_all(fd->get(), max_bytes);
}

Outcome<std::string> read_regular(const fs::path& path, std::size_t max_bytes) {
  return read_regular_at(AT_FDCWD, path.c_str(), max_bytes);
}

std::span<char> CopyBuffer::bytes() {
  // No bytes at all would read as the end of every file.
  if (bytes_.empty()) bytes_.resize(size_ == 0 ? 1 : size_);
  return bytes_;
}

namespace {

// Null means the real copy_file_range; ScopedKernelCopy points it at its own stored call for as
// long as it lives.
std::atomic<const KernelCopyCall*> replaced_kernel_copy{nullptr};

ssize_t kernel_copy(int in, int out, std::size_t length) {
  if (const KernelCopyCall* call = replaced_kernel_copy.load()) return (*call)(in, out, length);
  return ::copy_file_range(in, nullptr, out, nullptr, length, 0);
}

// The answers of file systems, and of descriptors (O_APPEND), between which the kernel cannot copy.
bool kernel_cannot_copy(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM || err == EBADF;
}

}  // namespace

std::expected<std::uint64_t, CopyFailure> copy_to_end(int in, int out, CopyBuffer& buffer,
                                                      std::uint64_t limit) {
  std::uint64_t copied = 0;
  // Caps a request at what remains under limit, taking the minimum in 64 bits before narrowing:
  // limit 5000, copied 4000, cap 1<<30 gives 1000.
  const auto most = [&](std::size_t cap) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(cap, limit - copied));
  };
  while (!buffer.kernel_refused()) {
    if (copied == limit) return copied;
    const ssize_t n = kernel_copy(in, out, most(std::size_t{1} << 30));
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    // Zero after some bytes is the end of the source; zero at the very start falls through to the
    // buffered loop, which reads from the same position.
    if (n == 0) {
      if (copied > 0) return copied;
      break;
    }
    if (errno == EINTR) continue;
    if (!kernel_cannot_copy(errno))
      return std::unexpected(CopyFailure{CopyFailure::Step::kernel_copy, last_error()});
    // Recorded on the shared buffer, so later copies with it skip the kernel at once; the loop
    // then ends and read and write take over.
    buffer.set_kernel_refused();
  }
  if (copied == limit) return copied;
  const std::span<char> bytes = buffer.bytes();
  for (;;) {
    if (copied == limit) return copied;
    const ssize_t n = ::read(in, bytes.data(), most(bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CopyFailure{CopyFailure::Step::read, last_error()});
    }
    if (n == 0) return copied;
    if (const auto err = write_all(out, bytes.data(), static_cast<std::size_t>(n)))
      return std::unexpected(CopyFailure{CopyFailure::Step::write, err});
    copied += static_cast<std::uint64_t>(n);
  }
}

std::expected<CopiedLength, CopyFailure> copy_whole(int in, int out, CopyBuffer& buffer) {
  struct stat st {};
  // The length before copying; a count that differs from it is returned as is, so whole() is
  // false.
  if (::fstat(in, &st) != 0) return std::unexpected(CopyFailure{CopyFailure::Step::query, last_error()});
  const auto before = static_cast<std::uint64_t>(st.st_size);
  const auto copied = copy_to_end(in, out, buffer);
  if (!copied) return std::unexpected(copied.error());
  if (*copied != before) return CopiedLength{*copied, before};
  // A second fstat catches a source changed during a copy that still matched: before 100, copied
  // 100, now 120 gives {100, 120}, not whole.
  if (::fstat(in, &st) != 0) return std::unexpected(CopyFailure{CopyFailure::Step::query, last_error()});
  return CopiedLength{*copied, static_cast<std::uint64_t>(st.st_size)};
}

// Publishes the address of its own call_, so this object must outlive every copy made while it is
// set.
ScopedKernelCopy::ScopedKernelCopy(KernelCopyCall call) : call_(std::move(call)) {
  replaced_kernel_copy.store(&call_);
}

ScopedKernelCopy::~ScopedKernelCopy() {
  replaced_kernel_copy.store(nullptr);
}

std::error_code replace_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                                const ReplacePolicy& policy) {
  struct stat old {};
  bool replaces_regular = false;
  // AT_SYMLINK_NOFOLLOW examines the name itself, so a link is judged as a link and never as its
  // target.
  if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode) && policy.refuse_link) return {ELOOP, std::generic_category()};
    // Checked here too so that no temporary file is made for nothing; the rename would refuse.
    if (S_ISDIR(old.st_mode)) return {EISDIR, std::generic_category()};
    // Only a replaced regular file hands on owner and mode; for a new name, a link or a FIFO this
    // stays false.
    replaces_regular = S_ISREG(old.st_mode);
  } else if (errno != ENOENT) {
    return last_error();
  }

  std::string tmp;
  UniqueFd fd;
  // A name left behind by a crashed process with the same id is passed over.
  for (int attempt = 0; !fd.valid() && attempt < 100; ++attempt) {
    tmp = temporary_name();
    fd = UniqueFd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return last_error();

  // Masked to permission, setuid, setgid and sticky bits and applied by fchmod, so the umask plays
  // no part.
  mode_t mode = policy.mode & 07777;
  std::error_code failure;
  if (policy.keep_owner && replaces_regular) {
    // Only the superuser may give a file away; the mode holds either way.
    [[maybe_unused]] const int owned = ::fchown(fd.get(), old.st_uid, old.st_gid);
    // Owner bits come from the old file, the rest from the policy: old 0700 with mode 0644 gives
    // 0744.
    mode = (old.st_mode & 0700) | (mode & 077);
  }
  if (::fchmod(fd.get(), mode) != 0) failure = last_error();
  if (!failure) failure = write_all(fd.get(), bytes);
  if (!failure && policy.durable && ::fsync(fd.get()) != 0) failure = last_error();
  // A close error counts only when nothing failed earlier, so the first failure is the one
  // reported.
  if (const int err = fd.close(); err != 0 && !failure) failure = {err, std::generic_category()};
  if (!failure && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) failure = last_error();
  if (failure) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return failure;
  }
  if (policy.durable) {
    // The rename lives in the folder. A failure here leaves a whole file either way.
    if (dir_fd == AT_FDCWD) {
      // AT_FDCWD is not a descriptor that fsync can take, so the current folder is opened for it.
      const UniqueFd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (here.valid()) (void)::fsync(here.get());
    } else {
      (void)::fsync(dir_fd);
    }
  }
  return {};
}

std::error_code replace_file(const fs::path& path, std::string_view bytes, const ReplacePolicy& policy) {
  // The parent is opened once and the target is then named by its bare file name within it.
  auto dir = open_folder_of(path);
  if (!dir) return dir.error();
  return replace_file_at(dir->get(), path.filename().string(), bytes, policy);
}

bool is_temporary_name(std::string_view name) {
  // ".tvl-4242-7.tmp" passes; ".tvl-42.tmp" has no dash, ".tvl--7.tmp" a dash first, and
  // ".tvl-4a-7.tmp" a non-digit, so each fails.
  if (!name.starts_with(TEMPORARY_PREFIX) || !name.ends_with(TEMPORARY_SUFFIX)) return false;
  const std::string_view id =
      name.substr(TEMPORARY_PREFIX.size(), name.size() - TEMPORARY_PREFIX.size() - TEMPORARY_SUFFIX.size());
  const auto dash = id.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i != dash && (id[i] < '0' || id[i] > '9')) return false;
  }
  return true;
}

std::error_code create_folders(const fs::path& folder, mode_t mode) {
  fs::path at;
  // Walks the path a component at a time, so each missing level is made in order from the top.
  for (const auto& part : folder) {
    if (part.empty()) continue;
    at /= part;
    // Root, "." and ".." are only appended; there is nothing to create for them.
    if (part == fs::path("/") || part == "." || part == "..") continue;
    if (::mkdir(at.c_str(), mode & 07777) == 0) {
      // mkdir takes the umask off; the folder gets exactly its mode.
      const UniqueFd made(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made.valid() || ::fchmod(made.get(), mode & 07777) != 0) return last_error();
      continue;
    }
    const int err = errno;
    // Existing folders, the user's own links to folders among them, are used as they are.
    if (is_folder(at)) continue;
    // EEXIST without a folder there means a file or dangling link stands in the way, reported as
    // ENOTDIR; other mkdir errors pass through.
    return {err == EEXIST ? ENOTDIR : err, std::generic_category()};
  }
  return {};
}

}  // namespace tvl::files
