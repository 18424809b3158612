#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "common/json.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tvl::test {

// A user for black-box runs of the application: HOME and the XDG folders in a temporary folder.
class AppHome {
 public:
  AppHome();
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path data_home() const { return tmp_ / "data"; }
  std::filesystem::path runtime_dir() const { return tmp_ / "runtime"; }
  std::filesystem::path downloads() const { return tmp_ / "downloads"; }
  std::filesystem::path data_dir() const { return data_home() / "Tovrel" / "TVL"; }
  std::filesystem::path db_path() const { return data_dir() / "tvl.sqlite3"; }
  std::filesystem::path settings_path() const { return data_dir() / "settings.json"; }
  std::filesystem::path manifest_path() const { return data_dir() / "com.tovrel.tvl.json"; }
  std::filesystem::path registry_path() const { return data_dir() / "registry.json"; }

 private:
  TempDir tmp_;
};

std::filesystem::path built_app();

// The environment of a program run as the user of `home`: nothing of the caller's own user or runs,
// the bridge shell, its info file at `bridge_info`.
std::map<std::string, std::string> app_environment(const AppHome& home,
                                                   const std::filesystem::path& bridge_info);

// The application started with the bridge shell for one home; killed if still running at the end.
class AppProcess {
 public:
  explicit AppProcess(const AppHome& home, std::vector<std::string> args = {},
                      std::map<std::string, std::string> extra_env = {},
                      std::filesystem::path program = built_app());
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Waits for the bridge info (the start-up is then complete); false when the program ended first.
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(20));
  // The exit code, or none when it still runs after `limit` (or was killed by a signal: -signal).
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(20));
  bool running();
  void kill();
  void send_signal(int signal);

  std::string stderr_text() const { return read_text(stderr_path_); }
  const std::filesystem::path& info_path() const { return info_path_; }

  httplib::Client& client() { return *client_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // POST /invoke/<name>: the status and the JSON answer.
  std::pair<int, json::Json> invoke(const std::string& name, const json::Json& args = json::Json::object());
  json::Json window();
  int post(const std::string& path, const std::string& body = "");

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path info_path_;
  std::filesystem::path stderr_path_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
  std::string token_;
};

}  // namespace tvl::test
