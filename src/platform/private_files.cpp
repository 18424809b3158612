#include "platform/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/unique_fd.hpp"

namespace tvl::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deep enough for every folder the program makes; a deeper tree is not of its making.
constexpr int MAX_NARROW_DEPTH = 16;

void narrow_open_folder(int fd, int depth) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 07700);
  if (depth >= MAX_NARROW_DEPTH) return;
  // The stream takes a descriptor of its own, so that closing it leaves `fd` open.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return;
  }
  ::rewinddir(dir);
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat child {};
    if (::fstatat(fd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(child.st_mode))
      folders.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : folders) {
    UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.valid()) narrow_open_folder(child.get(), depth + 1);
  }
}

}  // namespace

Status create_private_folders(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder) {
    if (part.empty()) continue;
    at /= part;
    if (part == fs::path("/") || part == "." || part == "..") continue;
    if (::mkdir(at.c_str(), PRIVATE_FOLDER_MODE) == 0) continue;
    const int err = errno;
    // Existing folders, the user's own links to folders among them, are used as they are.
    if (is_folder(at)) continue;
    return fail(errno_text(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

void narrow_private_folders(const fs::path& folder) {
  // The top may be a link the user made to keep the data elsewhere; below it nothing is followed.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) narrow_open_folder(fd.get(), 0);
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE));
  if (!fd.valid() || ::fchmod(fd.get(), PRIVATE_FILE_MODE) != 0) return fail(errno_text(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (const int err = fd.close(); err != 0) return fail(errno_text(err));
  return {};
}

mode_t user_file_mode() {
  // Read rather than set and restored: umask(2) would change it for every thread meanwhile.
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value & 0777);
        break;
      }
    }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

Result<std::string> read_regular_file_at(int dir_fd, const std::string& name, std::size_t max_bytes) {
  // Without O_NONBLOCK opening a FIFO would wait for a writer that never comes.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail(name + " is a link, not a file");
    return fail(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(name + " is not a regular file");
  const auto too_large = [&] {
    return fail(name + " is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  const fs::path parent = path.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errno_text(errno));
  return read_regular_file_at(dir.get(), path.filename().string(), max_bytes);
}

}  // namespace tvl::platform
