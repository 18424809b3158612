/*
 * Starts the built app as a child process inside a throwaway home and talks to it over its local
 * HTTP bridge. The environment drops the caller's HOME, XDG_ and TVL_ entries and points them at
 * the home's folders. stdin and stdout go to /dev/null, and stderr goes to a file of its own for
 * each run. wait_ready has to succeed before invoke, window or post, because it reads the port and
 * token the app writes and builds the client they use. running() reaps the child and records its
 * exit code; kill and the destructor end it with SIGKILL.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/piped_process.hpp"
#include "support/poll.hpp"

namespace tvl::test {

namespace {
// Numbers each process in this test run so that their bridge and stderr files never share a name,
// even when started from several threads.
std::atomic<int> run_counter = 0;
}

AppHome::AppHome() {
  for (const auto& p : {home(), data_home(), runtime_dir(), downloads()})
    std::filesystem::create_directories(p);
  // Owner-only (0700) permissions on the runtime directory.
  std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
}

std::filesystem::path built_app() {
  return std::filesystem::path(TVL_BIN_DIR) / "tovrel-download-manager";
}

std::map<std::string, std::string> app_environment(const AppHome& home,
                                                   const std::filesystem::path& bridge_info) {
  auto env = current_environment();
  std::erase_if(env, [](const auto& entry) {
    const std::string& key = entry.first;
    return key == "HOME" || key.starts_with("XDG_") || key.starts_with("TVL_");
  });
  env["HOME"] = home.home().string();
  env["XDG_DATA_HOME"] = home.data_home().string();
  env["XDG_RUNTIME_DIR"] = home.runtime_dir().string();
  env["XDG_DOWNLOAD_DIR"] = home.downloads().string();
  env["TVL_SHELL"] = "bridge";
  env["TVL_BRIDGE_INFO"] = bridge_info.string();
  return env;
}

AppProcess::AppProcess(const AppHome& home, std::vector<std::string> args,
                       std::map<std::string, std::string> extra_env, std::filesystem::path program) {
  // For example, the third process started uses bridge-3.json and stderr-3.txt.
  int n = ++run_counter;
  info_path_ = home.root() / ("bridge-" + std::to_string(n) + ".json");
  stderr_path_ = home.root() / ("stderr-" + std::to_string(n) + ".txt");

  auto env = app_environment(home, info_path_);
  // Entries given by the caller replace the defaults of the same name.
  for (auto& [k, v] : extra_env) env[k] = v;

  // env_text and argv_text own the strings that envp and argv point into, so they must live until
  // posix_spawn returns.
  std::vector<std::string> env_text;
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, home.root().c_str());
  // A failed start leaves pid_ at -1, which makes running() false and kill and send_signal do
  // nothing.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

AppProcess::~AppProcess() {
  kill();
}

void AppProcess::kill() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A killed process reports minus the signal number, here -9.
    exit_code_ = -SIGKILL;
  }
}

void AppProcess::send_signal(int signal) {
  if (running()) ::kill(pid_, signal);
}

bool AppProcess::running() {
  // Once an exit code is recorded the child has been reaped, so its pid is not waited on again.
  if (pid_ < 0 || exit_code_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // A normal exit gives its status, and a death by signal gives minus the signal number, e.g. -15
  // for SIGTERM.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return false;
}

std::optional<int> AppProcess::wait_exit(std::chrono::seconds limit) {
  // On timeout it gives nullopt and leaves the process running.
  if (!poll_until(limit, [this] { return !running(); })) return std::nullopt;
  return exit_code_;
}

bool AppProcess::wait_ready(std::chrono::seconds limit) {
  // A program that ended before it wrote the file is not waited for.
  poll_until(limit, [this] { return std::filesystem::exists(info_path_) || !running(); });
  if (!std::filesystem::exists(info_path_)) return false;
  auto info = json::parse_strict(read_text(info_path_));
  if (!info) return false;
  port_ = info->at("port").get<int>();
  token_ = info->at("token").get<std::string>();
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  // Each request may wait up to 30 seconds for an answer, and each one sends the token as a bearer
  // header.
  client_->set_read_timeout(30, 0);
  client_->set_default_headers({{"Authorization", "Bearer " + token_}});
  return true;
}

std::pair<int, json::Json> AppProcess::invoke(const std::string& name, const json::Json& args) {
  auto res = client_->Post(("/invoke/" + name).c_str(), json::dump_compact(args), "application/json");
  // Status 0 stands for no response; a body that is not JSON comes back as a JSON string of the
  // raw text.
  if (!res) return {0, nullptr};
  auto body = json::parse_strict(res->body);
  return {res->status, body ? *body : json::Json(res->body)};
}

json::Json AppProcess::window() {
  auto res = client_->Get("/shell/window");
  // Any status other than 200 gives null rather than the error body.
  if (!res || res->status != 200) return nullptr;
  return json::parse_strict(res->body).value_or(nullptr);
}

int AppProcess::post(const std::string& path, const std::string& body) {
  auto res = client_->Post(path.c_str(), body, "application/json");
  return res ? res->status : 0;
}

}  // namespace tvl::test
