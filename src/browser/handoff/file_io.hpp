#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace tvl::browser {

// No request, result or transfer description is larger; a bigger file is not read at all.
inline constexpr std::size_t MAX_HANDOFF_FILE_BYTES = 4 * 1024 * 1024;

// The system's text for an errno value ("No such file or directory").
std::string errno_message(int err);

// The whole content of the regular file `name` in the folder open at `dir_fd`. A link, a FIFO, a
// device or a folder under that name, or a file larger than `max_bytes`, is refused without a
// blocking read.
Result<std::string> read_file_at(int dir_fd, const std::string& name,
                                 std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Replaces `name` in the folder open at `dir_fd` with `bytes` so that a reader finds either the old
// file or the whole new one: the bytes go to a fresh, short temporary name beside it (created
// exclusively, extension "tmp", never "json"), which is then renamed over `name`. A link under
// `name` is replaced, never written through; a FIFO or a folder there stays and fails. On failure
// the temporary file is removed and `name` is left as it was.
Status write_file_at(int dir_fd, const std::string& name, std::string_view bytes);

// Copies the regular file `name` of the folder open at `dir_fd` (a link is not followed) into a new
// file `target`, which must not exist yet; a copy that is not as long as its source is a failed
// one. A partial copy is removed, a file that was there is not.
// The error of a target that exists carries EEXIST's text.
Status copy_file_at(int dir_fd, const std::string& name, const std::filesystem::path& target);

// The same by path; only the last component is taken as it stands (a link there is not followed).
Result<std::string> read_file_bytes(const std::filesystem::path& path,
                                    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
Status write_file_whole(const std::filesystem::path& path, std::string_view bytes);

// A hand-off folder of the data directory (inbox, inbox-results, browser-transfers). It is opened
// without following a link, so a link in its place is refused, and its files are reached relative to
// the opened folder, so a folder swapped for a link afterwards is not followed either.
class HandoffFolder {
 public:
  // With `create`, the folder (and its parents) is made first when missing.
  static Result<HandoffFolder> open(const std::filesystem::path& path, bool create);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  Result<std::string> read_file(const std::string& name,
                                std::size_t max_bytes = MAX_HANDOFF_FILE_BYTES) const {
    return read_file_at(fd(), name, max_bytes);
  }
  Status write_file(const std::string& name, std::string_view bytes) const {
    return write_file_at(fd(), name, bytes);
  }
  // Removes the entry itself (a link, not what it points at; an empty folder too).
  Status remove(const std::string& name) const;
  // Whether something stands under `name`, a link included.
  bool has_entry(const std::string& name) const;

  struct Listing {
    std::vector<std::string> names;  // in the order the file system gives them
    bool complete = true;            // false when reading an entry failed
  };
  Result<Listing> list() const;

 private:
  HandoffFolder(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace tvl::browser
