/*
 * Creates uniquely named test folders that are removed with their contents on destruction, and
 * finds one on a second file system for tests that need it.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tvl::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

// create_directory gives false when the name exists, so a clash just draws two new random numbers,
// up to 100 times before throwing.
TempDir::TempDir(const std::filesystem::path& parent) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = parent / ("tvl-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary test folder under " + parent.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<TempDir> temp_dir_on_other_file_system(const std::filesystem::path& here) {
  const std::filesystem::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  // Equal st_dev means the same file system; a missing /dev/shm also gives null.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(here.c_str(), &b) != 0 || a.st_dev == b.st_dev) return nullptr;
  try {
    return std::make_unique<TempDir>(shm);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

}  // namespace tvl::test
