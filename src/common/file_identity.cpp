/*
 * Turns stat data into a FileIdentity and writes it out as text for storage. file_identity uses
 * lstat and accepts only a regular file.
 */
#include "common/file_identity.hpp"

namespace tvl {

std::string FileIdentity::text() const {
  return std::to_string(device) + ":" + std::to_string(inode) + ":" + std::to_string(size) + ":" +
         std::to_string(mtime_sec) + "." + std::to_string(mtime_nsec);
}

FileIdentity FileIdentity::of(const struct stat& st) {
  return FileIdentity{
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::uint64_t>(st.st_size),
      .mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
      .mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
  };
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports a link itself, so a link, folder or missing path yields no identity.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity::of(st);
}

}  // namespace tvl
