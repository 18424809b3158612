#include "native_host/host_process.hpp"

#include "browser/handoff/file_io.hpp"
#include "browser/handoff/handoff_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tvl::test {

std::filesystem::path built_host() {
  return std::filesystem::path(TVL_BIN_DIR) / "tvl-native-host";
}
std::filesystem::path launcher_helper() {
  return TVL_LAUNCHER_EXE;
}
std::filesystem::path desktop_standin_helper() {
  return TVL_STANDIN_EXE;
}

HostHome::HostHome() {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(data_home());
}

std::filesystem::path HostHome::install_host(bool with_desktop_standin) {
  auto dir = root() / "app";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(built_host(), dir / "tvl-native-host",
                             std::filesystem::copy_options::overwrite_existing);
  if (with_desktop_standin) {
    std::filesystem::copy_file(desktop_standin_helper(), dir / "tovrel-download-manager",
                               std::filesystem::copy_options::overwrite_existing);
  }
  return dir / "tvl-native-host";
}

HostProcess::HostProcess(const HostHome& home, const std::filesystem::path& program,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra_env) {
  static std::atomic<int> counter{0};
  stderr_path_ = home.root() / ("stderr-" + std::to_string(counter++) + ".txt");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  env["HOME"] = home.home().string();
  env["XDG_DATA_HOME"] = home.data_home().string();
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string path = program.string();
  std::vector<std::string> arg_text{path};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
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
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << path << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

HostProcess::~HostProcess() {
  if (pid_ > 0 && !finished_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

void HostProcess::write_raw(std::string_view bytes) {
  // The host may have ended already; a broken pipe is then expected, not a failure of the test.
  signal(SIGPIPE, SIG_IGN);
  while (!bytes.empty() && in_fd_ >= 0) {
    ssize_t n = write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HostProcess::send(std::string_view body) {
  write_raw(frame(body));
}

void HostProcess::close_input() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

bool HostProcess::read_exact(char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no reply from the host in time";
      return false;
    }
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t k = read(out_fd_, buf + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

std::optional<std::string> HostProcess::read_frame(std::chrono::seconds timeout) {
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

json HostProcess::read_reply(std::chrono::seconds timeout) {
  auto body = read_frame(timeout);
  if (!body) {
    ADD_FAILURE() << "the host ended without a reply; stderr: " << stderr_text();
    return json();
  }
  return json::parse(*body);
}

int HostProcess::finish(std::string* remaining_output) {
  close_input();
  std::string rest;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the host did not end";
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

std::string HostProcess::stderr_text() const {
  return read_text(stderr_path_);
}

InboxResponder::InboxResponder(const HostHome& home, std::string result_text)
    : thread_([this, inbox = home.inbox(), results = home.results(), result = std::move(result_text)] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
          for (const auto& name : folder_names(inbox)) {
            auto stem = browser::handoff_file_stem(name);
            if (!stem) continue;
            stem_ = *stem;
            request_ = read_text(inbox / name);
            (void)browser::write_file_whole(browser::handoff_file_path(results, *stem), result);
            std::filesystem::remove(inbox / name);
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

InboxResponder::~InboxResponder() {
  join();
}

void InboxResponder::join() {
  if (thread_.joinable()) thread_.join();
}

FolderWatch::FolderWatch(const std::filesystem::path& dir) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0 ||
      inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
  }
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> FolderWatch::json_events() {
  std::vector<std::string> out;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      std::string name = e->len ? std::string(e->name) : std::string();
      if (name.ends_with(".json")) {
        if (e->mask & IN_CREATE) out.push_back("create " + name);
        if (e->mask & IN_MODIFY) out.push_back("modify " + name);
        if (e->mask & IN_CLOSE_WRITE) out.push_back("close_write " + name);
        if (e->mask & IN_MOVED_TO) out.push_back("moved_to " + name);
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
  return out;
}

std::string frame(std::string_view body) {
  std::string out;
  auto len = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  out += body;
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(path);
}

}  // namespace tvl::test
