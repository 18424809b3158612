#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace tvl::platform {

// Arguments and working folder of a later start, handed to the running instance.
struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
};

// Makes one process the running instance of an application: it holds a lock file and listens on a
// Unix socket beside it, in $XDG_RUNTIME_DIR or else the data directory. A later start finds the lock
// taken, hands its arguments and working folder over the socket and learns that it is to end.
class SingleInstanceGuard {
 public:
  using Handler = std::function<void(SecondInstance)>;

  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Becomes the running instance of `identifier`, or, when another one runs, hands `self` over to it
  // and gives nullopt (the caller then ends with exit code 0).
  static Result<std::optional<std::unique_ptr<SingleInstanceGuard>>> acquire(std::string_view identifier,
                                                                             const SecondInstance& self);

  // Starts taking hand-overs; `handler` runs on the guard's own thread, once per later start.
  void listen(Handler handler);

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstanceGuard() = default;
  void serve();
  void serve_one(int fd);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  Handler handler_;
  std::thread thread_;
};

// Folder of the guard's lock and socket: $XDG_RUNTIME_DIR when it is an absolute path, else the
// data directory.
Result<std::filesystem::path> single_instance_dir();

}  // namespace tvl::platform
