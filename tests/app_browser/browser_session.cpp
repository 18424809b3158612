#include "app_browser/browser_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <map>

#include <gtest/gtest.h>
#include <openssl/evp.h>

extern char** environ;

namespace tvl::test {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// --- events -------------------------------------------------------------------------------

EventStream::EventStream(AppProcess& app) {
  client_ = std::make_unique<httplib::Client>("127.0.0.1", app.port());
  client_->set_read_timeout(120, 0);
  const std::string path = "/events?token=" + app.token();
  reader_ = std::thread([this, path] {
    client_->Get(path.c_str(), [this](const char* data, std::size_t n) {
      std::lock_guard lock(mu_);
      buffer_.append(data, n);
      parse_locked();
      cv_.notify_all();
      return !stopping_;
    });
  });
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, 10s, [&] { return connected_; })) ADD_FAILURE() << "event stream did not connect";
}

EventStream::~EventStream() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  client_->stop();
  reader_.join();
}

void EventStream::parse_locked() {
  for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
    const std::string frame = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    Event event;
    std::string data;
    bool has_data = false;
    std::size_t start = 0;
    while (start <= frame.size()) {
      std::size_t eol = frame.find('\n', start);
      const std::string line =
          frame.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
      if (line.starts_with(": connected")) connected_ = true;
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) {
        if (has_data) data += '\n';
        data += line.substr(6);
        has_data = true;
      }
      if (eol == std::string::npos) break;
      start = eol + 1;
    }
    if (event.name.empty()) continue;
    auto parsed = json::parse_strict(data);
    event.data = parsed ? *parsed : json::Json(data);
    events_.push_back(std::move(event));
  }
}

std::optional<EventStream::Event> EventStream::wait_for(const std::string& name,
                                                        std::chrono::milliseconds limit, std::size_t count) {
  std::unique_lock lock(mu_);
  std::optional<Event> found;
  cv_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& e : events_) {
      if (e.name == name && ++seen == count) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<EventStream::Event> EventStream::named(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

// --- native host --------------------------------------------------------------------------

std::filesystem::path built_host() {
  return std::filesystem::path(TVL_BIN_DIR) / "tvl-native-host";
}

std::filesystem::path lone_host(const AppHome& home) {
  const auto dir = home.root() / "lone-host";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(built_host(), dir / "tvl-native-host",
                             std::filesystem::copy_options::overwrite_existing);
  return dir / "tvl-native-host";
}

namespace {
std::filesystem::path launched_bridge_info(const AppHome& home) { return home.root() / "launched-bridge.json"; }
}  // namespace

std::vector<pid_t> launched_apps(const AppHome& home) {
  const std::string marker = "TVL_BRIDGE_INFO=" + launched_bridge_info(home).string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ_text;
    try {
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      environ_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // it ended while it was read
    }
    std::size_t begin = 0;
    while (begin < environ_text.size()) {
      std::size_t end = environ_text.find('\0', begin);
      if (end == std::string::npos) end = environ_text.size();
      if (std::string_view(environ_text).substr(begin, end - begin) == marker) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      begin = end + 1;
    }
  }
  return found;
}

bool launched_apps_ended(const AppHome& home, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (launched_apps(home).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t pid : launched_apps(home)) kill(pid, SIGKILL);
  return false;
}

NativeHost::NativeHost(const AppHome& home, const std::filesystem::path& program) {
  static std::atomic<int> counter{0};
  stderr_path_ = home.root() / ("host-stderr-" + std::to_string(counter++) + ".txt");

  // The same user as the application's, so that an application it starts finds the running one.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    if (key == "HOME" || key.starts_with("XDG_") || key.starts_with("TVL_")) continue;
    env[key] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  env["HOME"] = home.home().string();
  env["XDG_DATA_HOME"] = home.data_home().string();
  env["XDG_RUNTIME_DIR"] = home.runtime_dir().string();
  env["XDG_DOWNLOAD_DIR"] = home.downloads().string();
  env["TVL_SHELL"] = "bridge";
  env["TVL_BRIDGE_INFO"] = launched_bridge_info(home).string();
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string path = program.string();
  // The browser passes the extension's origin.
  std::vector<std::string> arg_text{path, "chrome-extension://ockpebnjfmhadgliockpebnjfmhadgli/"};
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
  posix_spawn_file_actions_addchdir_np(&actions, home.root().c_str());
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

NativeHost::~NativeHost() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

void NativeHost::send(const json::Json& message) {
  const std::string body = json::dump_compact(message);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                    static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  frame += body;
  signal(SIGPIPE, SIG_IGN);
  std::string_view rest = frame;
  while (!rest.empty() && in_fd_ >= 0) {
    ssize_t k = write(in_fd_, rest.data(), rest.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(k));
  }
}

bool NativeHost::read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    ssize_t k = read(out_fd_, out + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

json::Json NativeHost::reply(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned char head[4];
  if (!read_exact(reinterpret_cast<char*>(head), 4, deadline)) {
    ADD_FAILURE() << "no reply from the host; stderr: " << stderr_text();
    return nullptr;
  }
  const std::uint32_t len = head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t{head[3]} << 24);
  std::string body(len, '\0');
  if (!read_exact(body.data(), len, deadline)) {
    ADD_FAILURE() << "reply cut short";
    return nullptr;
  }
  auto parsed = json::parse_strict(body);
  if (!parsed) ADD_FAILURE() << "reply is not JSON: " << body;
  return parsed ? *parsed : json::Json(nullptr);
}

int NativeHost::finish() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string NativeHost::stderr_text() const {
  return read_file(stderr_path_);
}

std::string base64(std::string_view data) {
  std::string text(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace tvl::test

namespace tvl::test {

void expect_no_sanitizer_report(const std::string& stderr_text) {
  EXPECT_EQ(stderr_text.find("Sanitizer"), std::string::npos) << stderr_text;
  EXPECT_EQ(stderr_text.find("runtime error:"), std::string::npos) << stderr_text;
}

}  // namespace tvl::test
