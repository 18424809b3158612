/*
 * Test helpers: TempDir gives each fixture its own uniquely named folder under the system
 * temporary directory and deletes it with all its contents on destruction, and write_bytes sets a
 * file to exactly count 'x' bytes.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "common/uuid.hpp"

namespace tvl::engine::testing {

// A fresh folder under the system's temporary directory, removed with the fixture.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("tvl-engine-pure-" + new_uuid_v4())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, std::size_t count) {
  // trunc makes a rewrite replace the file's length instead of appending to it.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(count, 'x');
}

}  // namespace tvl::engine::testing
