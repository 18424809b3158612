#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::test {

// This process's environment, name to value.
std::map<std::string, std::string> current_environment();

// One native-messaging frame: the length in four bytes, low byte first, then the body.
std::string frame(std::string_view body);

// A program started as a browser starts a native host: pipes on standard input and output,
// standard error into a file.
class PipedProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::filesystem::path stderr_path;
    std::optional<std::filesystem::path> cwd;
  };

  PipedProcess(const std::filesystem::path& program, const Options& options);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  void write_raw(std::string_view bytes);
  void send_frame(std::string_view body) { write_raw(frame(body)); }
  void close_input();

  // The next frame's body, or nothing when the output ends first. Fails the test on a time-out.
  std::optional<std::string> read_frame(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Closes the input, reads what is left and waits: the exit status (-1 when killed by a signal).
  int finish(std::string* remaining_output = nullptr);
  std::string stderr_text() const;

 private:
  bool read_exact(char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::filesystem::path stderr_path_;
  bool finished_ = false;
};

}  // namespace tvl::test
