#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/known_folders.hpp"
#include "platform/private_files.hpp"

namespace tvl::platform {

namespace {

constexpr std::size_t MAX_MESSAGE = 1 << 20;
constexpr const char* ACK = "ok\n";

std::string errno_message() {
  return std::error_code(errno, std::generic_category()).message();
}

Result<sockaddr_un> socket_address(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof(addr.sun_path)) return fail("single-instance socket path is too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, at most `limit` bytes; false on an error or time-out.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > limit) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The later start's side: deliver the hand-over and wait for the running instance to take it.
Status hand_over(const std::filesystem::path& socket_path, const SecondInstance& self) {
  TVL_TRY_ASSIGN(sockaddr_un addr, socket_address(socket_path));
  json::Json msg = {{"args", self.args}, {"cwd", self.cwd}};
  std::string text;
  try {
    text = msg.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  // The running instance may hold the lock a moment before its socket listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_message());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      set_timeout(fd, 10);
      std::string answer;
      bool ok =
          write_all(fd, text) && ::shutdown(fd, SHUT_WR) == 0 && read_all(fd, answer, 64) && answer == ACK;
      ::close(fd);
      if (ok) return {};
      return fail("the running instance did not take the hand-over");
    }
    int err = errno;
    ::close(fd);
    if ((err != ECONNREFUSED && err != ENOENT) || std::chrono::steady_clock::now() >= deadline) {
      errno = err;
      return fail("cannot reach the running instance: " + errno_message());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::filesystem::path> single_instance_dir() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && *rt != '\0') {
    std::filesystem::path p(rt);
    if (p.is_absolute()) return p;
  }
  auto base = local_app_data_folder();
  if (!base) return fail(base.error());
  return *base / "Tovrel" / "TVL";
}

Result<std::optional<std::unique_ptr<SingleInstanceGuard>>> SingleInstanceGuard::acquire(
    std::string_view identifier, const SecondInstance& self) {
  TVL_TRY_ASSIGN(std::filesystem::path dir, single_instance_dir());
  // Without a runtime folder this is the data folder, which is the user's alone.
  TVL_TRY(create_private_folders(dir));

  std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
  const std::string id(identifier);
  guard->socket_path_ = dir / (id + ".sock");
  std::filesystem::path lock_path = dir / (id + ".lock");

  // Never through a link (a dangling one would create what it names) nor a FIFO.
  auto lock = files::open_regular(lock_path, O_RDWR | O_CREAT, PRIVATE_FILE_MODE);
  if (!lock) return fail("open " + lock_path.string() + ": " + lock.error().message());
  guard->lock_fd_ = lock->release();
  // The lock goes with the process, so a crashed instance never leaves a stale one behind.
  if (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail("lock " + lock_path.string() + ": " + errno_message());
    TVL_TRY(hand_over(guard->socket_path_, self));
    return std::optional<std::unique_ptr<SingleInstanceGuard>>();
  }

  // Holding the lock, a socket file left by a crashed instance is ours to replace.
  ::unlink(guard->socket_path_.c_str());
  TVL_TRY_ASSIGN(sockaddr_un addr, socket_address(guard->socket_path_));
  guard->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (guard->listen_fd_ < 0) return fail(errno_message());
  mode_t old_mask = ::umask(077);
  int bound = ::bind(guard->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    errno = bind_errno;
    return fail("bind " + guard->socket_path_.string() + ": " + errno_message());
  }
  if (::listen(guard->listen_fd_, 8) != 0) return fail(errno_message());
  if (::pipe2(guard->stop_pipe_, O_CLOEXEC) != 0) return fail(errno_message());
  return std::optional<std::unique_ptr<SingleInstanceGuard>>(std::move(guard));
}

void SingleInstanceGuard::listen(Handler handler) {
  handler_ = std::move(handler);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstanceGuard::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void SingleInstanceGuard::serve_one(int fd) {
  // Only starts by the same user count; a silent peer cannot hold the guard for long.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
  set_timeout(fd, 2);
  std::string text;
  if (!read_all(fd, text, MAX_MESSAGE)) return;
  auto msg = json::parse_strict(text);
  if (!msg || !msg->is_object()) return;
  SecondInstance other;
  try {
    other.args = msg->at("args").get<std::vector<std::string>>();
    other.cwd = msg->at("cwd").get<std::string>();
  } catch (const std::exception&) {
    return;
  }
  // Taken before the answer, so the later start ends only once the hand-over is queued.
  if (handler_) handler_(std::move(other));
  write_all(fd, ACK);
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (thread_.joinable()) {
    char byte = 0;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &byte, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace tvl::platform
