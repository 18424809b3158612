/*
 * Creates, tightens, writes and reads files meant for the current user alone.
 * narrow_private_folders walks a folder tree through descriptors and removes group and other
 * permission bits from each folder the effective user owns; it follows no links below the top.
 * Writes go through files::replace_file with the private mode and links refused. Reads open the
 * parent folder, then read the file relative to it with a size limit, and turn the errors into
 * messages naming the file. user_file_mode works out the default creation mode from the process
 * umask.
 */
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

#include "common/files.hpp"
#include "common/unique_fd.hpp"

namespace tvl::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Deep enough for every folder the program makes; a deeper tree is not of its making.
constexpr int MAX_NARROW_DEPTH = 16;

void narrow_open_folder(int fd, int depth) {
  struct stat st {};
  // Anything that is not a folder, or is owned by someone else, is left as it is and not descended
  // into.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Masking with 07700 keeps the special bits and the owner's bits: mode 0755 becomes 0700, and
  // 02775 becomes 02700.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 07700);
  // At the depth limit the folder itself is still narrowed, but its subfolders are not visited.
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
  // Names are collected first and the stream closed before the recursion, so the listing's
  // descriptor is not held while subfolders are visited.
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat child {};
    // With AT_SYMLINK_NOFOLLOW a link to a folder counts as a link, so it is never collected.
    if (::fstatat(fd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(child.st_mode))
      folders.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : folders) {
    // O_NOFOLLOW refuses a name that became a link after the listing; such a child is skipped.
    UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.valid()) narrow_open_folder(child.get(), depth + 1);
  }
}

}  // namespace

Status create_private_folders(const fs::path& folder) {
  if (const auto err = files::create_folders(folder, PRIVATE_FOLDER_MODE)) return fail(err.message());
  return {};
}

void narrow_private_folders(const fs::path& folder) {
  // The top may be a link the user made to keep the data elsewhere; below it nothing is followed.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) narrow_open_folder(fd.get(), 0);
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  if (const auto err = files::replace_file(path, bytes, {.mode = PRIVATE_FILE_MODE, .refuse_link = true}))
    return fail(err.message());
  return {};
}

mode_t user_file_mode() {
  // Read rather than set and restored: umask(2) would change it for every thread meanwhile.
  mode_t mask = 022;
  // If /proc cannot be read or has no Umask line, the usual 022 is kept.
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
  // Example: a umask of 027 gives 0666 & ~027 = 0640.
  return 0666 & ~mask;
}

Result<std::string> read_regular_file_at(int dir_fd, const std::string& name, std::size_t max_bytes) {
  auto text = files::read_regular_at(dir_fd, name.c_str(), max_bytes);
  if (text) return std::move(*text);
  // Known failures get a message naming the file; any other error uses its own text.
  if (text.error() == files::FileError::too_large)
    return fail(name + " is larger than " + std::to_string(max_bytes) + " bytes");
  if (text.error() == std::errc::too_many_symbolic_link_levels) return fail(name + " is a link, not a file");
  if (text.error() == files::FileError::not_regular_file) return fail(name + " is not a regular file");
  return fail(text.error().message());
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  const fs::path parent = path.parent_path();
  // A bare name reads from the current folder. The parent is opened first so that the file is read
  // relative to it.
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errno_text(errno));
  return read_regular_file_at(dir.get(), path.filename().string(), max_bytes);
}

}  // namespace tvl::platform
