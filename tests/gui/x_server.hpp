#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tvl::test {

// Starts `args` (looked up in PATH) with exactly `env`; standard error appends to `err_path`.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::filesystem::path& err_path, posix_spawn_file_actions_t* extra = nullptr);

// The exit code (-signal when killed by one), or none while it still runs after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

// Kills it if it still runs, and reaps it.
void end_process(pid_t pid);

// A private Xvfb; the display number comes from the server itself, so parallel runs do not clash.
class XServer {
 public:
  static constexpr int WIDTH = 1600, HEIGHT = 1000;
  XServer() = default;
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer();
  // False when no server could be started.
  bool start(const std::filesystem::path& log);
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tvl::test
