#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

namespace tvl {

// Renames without ever replacing a file at the target: a file there (anyone's) gives
// `file_exists` and stays as it was. Where a file system refuses RENAME_NOREPLACE, a hard link
// takes the name instead; where it refuses links too, the name is first taken by an exclusive
// create and the source renamed over that reservation, which is nobody's but ours.
std::error_code rename_without_replacing(const std::filesystem::path& source,
                                         const std::filesystem::path& target);
// The same relative to open folders (AT_FDCWD for the current one).
std::error_code rename_without_replacing_at(int source_dir, const char* source, int target_dir,
                                            const char* target);

// The system calls the rename goes through. Tests put calls in place that fail the way some
// network and user-space file systems do.
struct RenameCalls {
  std::function<int(int, const char*, int, const char*, unsigned)> renameat2;
  std::function<int(int, const char*, int, const char*, int)> linkat;
  std::function<int(int, const char*, int, const char*)> renameat;
};

// Every rename of the process goes through `calls` while this lives; empty members keep the
// system's call. Not nested, and set while no rename runs.
class ScopedRenameCalls {
 public:
  explicit ScopedRenameCalls(RenameCalls calls);
  ~ScopedRenameCalls();
  ScopedRenameCalls(const ScopedRenameCalls&) = delete;
  ScopedRenameCalls& operator=(const ScopedRenameCalls&) = delete;

 private:
  RenameCalls calls_;
};

}  // namespace tvl
