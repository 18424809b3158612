#include "browser/handoff/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/private_files.hpp"

namespace tvl::browser {

std::string errno_message(int err) {
  return std::error_code(err, std::generic_category()).message();
}

namespace {

namespace fs = std::filesystem;

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_message(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Unique per process and call, so that concurrent writers of one file never share a temporary.
std::string temporary_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld-%u.tmp", static_cast<long>(getpid()), counter.fetch_add(1));
  return name + suffix;
}

// The folder that holds `path`, opened as the system finds it.
Result<UniqueFd> open_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errno_message(errno));
  return dir;
}

}  // namespace

Result<std::string> read_file_at(int dir_fd, const std::string& name, std::size_t max_bytes) {
  return platform::read_regular_file_at(dir_fd, name, max_bytes);
}

Status write_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
  std::string tmp;
  UniqueFd fd;
  // A name left behind by a crashed process with the same id is passed over.
  for (int attempt = 0; !fd.valid() && attempt < 100; ++attempt) {
    tmp = temporary_name(name);
    fd = UniqueFd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           platform::PRIVATE_FILE_MODE));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return fail(errno_message(errno));
  Status written = write_all(fd.get(), bytes);
  if (const int err = fd.close(); err != 0 && written) written = fail(errno_message(err));
  if (written && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0)
    written = fail(errno_message(errno));
  if (!written) ::unlinkat(dir_fd, tmp.c_str(), 0);
  return written;
}

Status copy_file_at(int dir_fd, const std::string& name, const fs::path& target) {
  UniqueFd in(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) return fail(errno_message(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(errno_message(errno));
  if (!S_ISREG(st.st_mode)) return fail(name + " is not a regular file");
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return fail(errno_message(errno));
  Status copied;
  char buf[64 * 1024];
  while (copied) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = fail(errno_message(errno));
    } else if (n == 0) {
      break;
    } else {
      copied = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  if (const int err = out.close(); err != 0 && copied) copied = fail(errno_message(err));
  if (!copied) ::unlink(target.c_str());
  return copied;
}

Result<std::string> read_file_bytes(const fs::path& path, std::size_t max_bytes) {
  return platform::read_regular_file(path, max_bytes);
}

Status write_file_whole(const fs::path& path, std::string_view bytes) {
  TVL_TRY_ASSIGN(const UniqueFd dir, open_parent(path));
  return write_file_at(dir.get(), path.filename().string(), bytes);
}

Result<HandoffFolder> HandoffFolder::open(const fs::path& path, bool create) {
  if (create) TVL_TRY(platform::create_private_folders(path));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // A link gives ENOTDIR (or ELOOP) here, also one to a folder.
    struct stat st {};
    if ((err == ENOTDIR || err == ELOOP) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(path.string() + " is a link, not a folder");
    return fail(errno_message(err));
  }
  return HandoffFolder(path, std::move(fd));
}

Status HandoffFolder::remove(const std::string& name) const {
  if (::unlinkat(fd(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR && ::unlinkat(fd(), name.c_str(), AT_REMOVEDIR) == 0) return {};
  return fail(errno_message(errno));
}

bool HandoffFolder::has_entry(const std::string& name) const {
  struct stat st {};
  return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<HandoffFolder::Listing> HandoffFolder::list() const {
  // The stream takes its own descriptor, which shares the position with ours: start from the top.
  const int own = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(errno_message(errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int err = errno;
    ::close(own);
    return fail(errno_message(err));
  }
  ::rewinddir(dir);
  Listing listing;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      listing.complete = errno == 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    listing.names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return listing;
}

}  // namespace tvl::browser
