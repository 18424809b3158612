/*
 * Runs a program the way a native-messaging host is run, and talks to it in frames that carry a
 * four-byte little-endian length. The constructor spawns it with pipes on standard input and
 * output and sends standard error to a file. Writes go to one pipe, and read_frame reads the other
 * under a deadline. finish closes the input, drains the output and reaps the child; if finish has
 * not reaped it, the destructor kills it. Failures are reported through gtest's ADD_FAILURE rather
 * than exceptions.
 */
#include "support/piped_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/files.hpp"

extern char** environ;

namespace tvl::test {

// Splits each entry at its first '=', so "A=b=c" maps A to "b=c"; entries without '=' are dropped.
std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return env;
}

// The length goes low byte first, so a 300-byte body gets the head 2C 01 00 00.
std::string frame(std::string_view body) {
  std::string out;
  auto len = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  out += body;
  return out;
}

// Only options.env reaches the child, not this process's environment. The owned strings keep the
// char* arrays valid through posix_spawn.
PipedProcess::PipedProcess(const std::filesystem::path& program, const Options& options)
    : stderr_path_(options.stderr_path) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string path = program.string();
  std::vector<std::string> arg_text{path};
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps the pipes as 0 and 1 after exec
  // while the close-on-exec originals vanish.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends here. Otherwise it would hold a writer itself and never
  // see end of output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  // posix_spawn returns its error rather than setting errno. The parent's ends stay open, so
  // writes are dropped and reads see end of output.
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << path << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

PipedProcess::~PipedProcess() {
  if (pid_ > 0 && !finished_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

// Loops because a pipe may take fewer bytes than asked. Any error but EINTR, or a zero write,
// stops quietly.
void PipedProcess::write_raw(std::string_view bytes) {
  // The program may have ended already; a broken pipe is then expected, not a failure of the test.
  signal(SIGPIPE, SIG_IGN);
  while (!bytes.empty() && in_fd_ >= 0) {
    ssize_t n = write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PipedProcess::close_input() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

// Each pass recomputes the time left to one shared deadline, so a slow trickle cannot stretch the
// wait. Only the time-out adds a failure; end of output just gives false.
bool PipedProcess::read_exact(char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no reply in time; stderr: " << stderr_text();
      return false;
    }
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    ssize_t k = read(out_fd_, buf + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

// One deadline covers both head and body. head[3] is widened before the shift by 24 so its top bit
// does not land in a signed int.
std::optional<std::string> PipedProcess::read_frame(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned char head[4];
  if (!read_exact(reinterpret_cast<char*>(head), 4, deadline)) return std::nullopt;
  std::uint32_t len =
      head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  std::string body(len, '\0');
  if (!read_exact(body.data(), len, deadline)) {
    ADD_FAILURE() << "reply cut short";
    return std::nullopt;
  }
  return body;
}

// Reads until end of output, not just until exit, so bytes written just before the end are kept.
// The 60-second limit covers the drain only, not waitpid.
int PipedProcess::finish(std::string* remaining_output) {
  close_input();
  std::string rest;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the program did not end";
      break;
    }
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.append(buf, static_cast<std::size_t>(n));
  }
  if (remaining_output) *remaining_output = rest;
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  finished_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PipedProcess::stderr_text() const {
  return read_text(stderr_path_);
}

}  // namespace tvl::test
