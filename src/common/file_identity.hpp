#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tvl {

// Tells one file from another without reading it. A rename keeps it; a copy, a rewrite or any
// change of length or contents does not.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  auto operator<=>(const FileIdentity&) const = default;
  // "<device>:<inode>:<size>:<seconds>.<nanoseconds>", as it is stored.
  std::string text() const;
  static FileIdentity of(const struct stat& st);
};

// The identity of the regular file at `path` itself (a link is not followed); none otherwise.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace tvl
