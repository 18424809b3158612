#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tvl::test {

// A fresh folder under `parent` (the system's temporary directory unless told), removed with
// everything in it.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A fresh folder on the memory file system when that is another file system than the one `here`
// is on; none when there is no such second file system to be had.
std::unique_ptr<TempDir> temp_dir_on_other_file_system(const std::filesystem::path& here);

}  // namespace tvl::test
