/*
 * Reads, replaces, copies and removes files by name relative to an already opened folder
 * descriptor, using POSIX calls directly. The path-taking helpers open the parent folder first and
 * then use the descriptor forms. HandoffFolder keeps one folder descriptor, opened without
 * following a link, and resolves every member call's name against it. Errors carry the system's
 * text for the errno value through errno_message.
 */
#include "browser/handoff/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/files.hpp"
#include "platform/private_files.hpp"

namespace tvl::browser {

// generic_category turns a POSIX errno value into its standard message text.
std::string errno_message(int err) {
  return std::error_code(err, std::generic_category()).message();
}

namespace {

namespace fs = std::filesystem;

// The folder that holds `path`, opened as the system finds it.
Result<UniqueFd> open_parent(const fs::path& path) {
  // A bare name such as "a.json" has an empty parent, so the current folder is opened in its
  // place.
  const fs::path parent = path.parent_path();
  // O_DIRECTORY makes a non-folder fail with ENOTDIR, and O_CLOEXEC keeps the descriptor out of
  // started child processes.
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errno_message(errno));
  return dir;
}

}  // namespace

Result<std::string> read_file_at(int dir_fd, const std::string& name, std::size_t max_bytes) {
  return platform::read_regular_file_at(dir_fd, name, max_bytes);
}

Status write_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
  // replace_file_at does the temporary-name-and-rename work; the mode option is the mode the new
  // file is created with.
  if (const auto err = files::replace_file_at(dir_fd, name, bytes, {.mode = platform::PRIVATE_FILE_MODE}))
    return fail(err.message());
  return {};
}

Status copy_file_at(int dir_fd, const std::string& name, const fs::path& target) {
  auto in = files::open_regular_at(dir_fd, name.c_str(), O_RDONLY);
  if (!in) {
    // open_regular_at reports a link, FIFO, device or folder under `name` as not_regular_file
    // rather than as an errno value.
    if (in.error() == files::FileError::not_regular_file) return fail(name + " is not a regular file");
    return fail(errno_message(in.error().value()));
  }
  // The user's file from here on: the umask decides who may read it.
  auto out = files::open_regular(target, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out) {
    // With O_EXCL, a target that is already there comes back as not_regular_file, and it is
    // reported with EEXIST's text as the header promises.
    if (out.error() == files::FileError::not_regular_file) return fail(errno_message(EEXIST));
    return fail(errno_message(out.error().value()));
  }
  // One 64 KiB buffer is reused for every chunk of the copy.
  files::CopyBuffer buffer(64 * 1024);
  const auto went = files::copy_whole(in->get(), out->get(), buffer);
  // On success `went` holds how many bytes were copied and the source length; on failure it holds
  // the error code.
  Status copied = went ? Status{} : fail(errno_message(went.error().code.value()));
  // The source goes once this returns: the copy counts only when it holds all of it, on disk.
  if (copied && !went->whole())
    copied =
        fail("copied " + std::to_string(went->copied) + " of " + std::to_string(went->length) + " bytes");
  // fsync comes before close so the bytes are on disk before a caller removes the source.
  if (copied && ::fsync(out->get()) != 0) copied = fail(errno_message(errno));
  // A close error replaces only a success, so the first failure's message is the one kept.
  if (const int err = out->close(); err != 0 && copied) copied = fail(errno_message(err));
  // The target was created by this call through O_EXCL, so this never removes a file that existed
  // before.
  if (!copied) ::unlink(target.c_str());
  return copied;
}

Result<std::string> read_file_bytes(const fs::path& path, std::size_t max_bytes) {
  return platform::read_regular_file(path, max_bytes);
}

Status write_file_whole(const fs::path& path, std::string_view bytes) {
  // The parent is opened and the file is written by its last component, so a link there is
  // replaced rather than written through.
  TVL_TRY_ASSIGN(const UniqueFd dir, open_parent(path));
  return write_file_at(dir.get(), path.filename().string(), bytes);
}

Result<HandoffFolder> HandoffFolder::open(const fs::path& path, bool create) {
  if (create) TVL_TRY(platform::create_private_folders(path));
  // O_NOFOLLOW makes the open fail when the last component is a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // A link gives ENOTDIR (or ELOOP) here, also one to a folder.
    struct stat st {};
    // lstat tells a link apart from the other causes of these errors, such as a regular file under
    // the path.
    if ((err == ENOTDIR || err == ELOOP) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(path.string() + " is a link, not a folder");
    return fail(errno_message(err));
  }
  return HandoffFolder(path, std::move(fd));
}

Status HandoffFolder::remove(const std::string& name) const {
  // A missing entry counts as removed, so removing twice is not an error.
  if (::unlinkat(fd(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Plain unlinkat refuses a folder with EISDIR; the retry with AT_REMOVEDIR removes it only when
  // it is empty.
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
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared first.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // On an error the names read so far are still returned, with `complete` false.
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
