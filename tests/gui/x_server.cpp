/*
 * Launches child processes with posix_spawn and reaps them, and builds a private Xvfb on top of
 * that. spawn() is the base for both. wait_exit() polls waitpid without blocking; end_process()
 * and the XServer destructor rely on it so that each child is reaped. XServer::start() passes the
 * parent's whole environment to Xvfb and gives it the write end of a pipe as fd 3. The server
 * writes its display number there, and start() reads it back. display() stays empty unless start()
 * succeeded.
 */
#include "x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/poll.hpp"

extern char** environ;

namespace tvl::test {

using namespace std::chrono_literals;

// envp and argv only point into env_text and argv_text, so those strings must live until
// posix_spawnp returns. Caller-supplied file actions get the three standard-stream opens appended
// and stay owned by the caller.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::filesystem::path& err_path, posix_spawn_file_actions_t* extra) {
  std::vector<std::string> env_text;
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t own;
  posix_spawn_file_actions_t* actions = extra;
  if (actions == nullptr) {
    posix_spawn_file_actions_init(&own);
    actions = &own;
  }
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  // A spawn error becomes pid -1, so callers test for pid > 0.
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  if (actions == &own) posix_spawn_file_actions_destroy(&own);
  return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> code;
  // A pid that is not our child (r < 0) ends the wait too.
  poll_until(
      limit,
      [&] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A normal exit gives its code; a signal death gives the negated signal, e.g. SIGKILL
        // gives -9.
        if (r == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        // 0 means still running, so polling goes on; the child's pid or -1 ends it.
        return r != 0;
      },
      20ms);
  return code;
}

void end_process(pid_t pid) {
  if (pid <= 0) return;
  // Only when no exit is reported is the child killed; the blocking waitpid then reaps it.
  if (!wait_exit(pid, 0ms)) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

bool XServer::start(const std::filesystem::path& log) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb sees the pipe's write end as fd 3, the descriptor named by -displayfd 3.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  // -noreset: by default the server resets whenever its last client leaves, and a program that
  // connects during a reset (after one of the test's own probes) cannot open the display.
  pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0",
                std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + "x24", "-nolisten", "tcp", "-noreset"},
               env, log, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // Reads one byte at a time until a newline, the end of the pipe or 15 s. A failed spawn (pid_
  // -1) skips the loop, and start() fails on the empty number. Example: the server writes "99\n",
  // giving display_ ":99".
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) return false;
  display_ = ":" + number;
  return true;
}
XServer::~XServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // SIGTERM first with 5 s to exit; end_process then kills and reaps the server if it still
    // runs.
    if (!wait_exit(pid_, 5000ms)) end_process(pid_);
  }
}

}  // namespace tvl::test
