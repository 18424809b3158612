#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tvl::test {

// A file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Replaces a file's bytes, creating its folders first.
void write_text(const std::filesystem::path& path, std::string_view text);
// Replaces a file's bytes with `count` filler bytes; its folder must exist.
void write_bytes(const std::filesystem::path& path, std::size_t count);
// The names in a folder, sorted; empty when it does not exist.
std::vector<std::string> folder_names(const std::filesystem::path& dir);
// Sets a file's access and modification times to `age` before now; false when that fails.
bool set_file_age(const std::filesystem::path& path, std::chrono::seconds age);

// While it lives, no file of the process may grow past `bytes`: writes beyond fail with "File too
// large" as on a full disk (the signal that would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t old_soft_ = 0;
  void (*old_handler_)(int) = nullptr;
};

// Guards a test that meets a FIFO: a reader or a writer still stuck after 10 s is let go (the FIFO
// is opened for reading and writing and given `feed`), so that the fault shows as a failure rather
// than a hang.
class FifoRescue {
 public:
  explicit FifoRescue(std::filesystem::path fifo, std::string feed = "");
  ~FifoRescue();
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;

  // Ends the guard; true when it had to let a reader go.
  bool finish();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool rescued_ = false;
  std::thread guard_;
};

}  // namespace tvl::test
