#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/piped_process.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace tvl::test {

using nlohmann::json;

std::filesystem::path built_host();
std::filesystem::path launcher_helper();
std::filesystem::path desktop_standin_helper();

// A user's home for one test: HOME and XDG_DATA_HOME point into a temporary folder.
class HostHome {
 public:
  HostHome();
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path data_home() const { return tmp_ / "data"; }
  // The folder the host keeps its files in.
  std::filesystem::path data_dir() const { return data_home() / "Tovrel" / "TVL"; }
  std::filesystem::path inbox() const { return data_dir() / "inbox"; }
  std::filesystem::path results() const { return data_dir() / "inbox-results"; }
  std::filesystem::path transfers() const { return data_dir() / "browser-transfers"; }

  // A folder with a copy of the host and, when asked, the desktop stand-in beside it.
  std::filesystem::path install_host(bool with_desktop_standin);

 private:
  TempDir tmp_;
};

// A program started as a browser starts the host, with the user's folders of `home`.
class HostProcess : public PipedProcess {
 public:
  HostProcess(const HostHome& home, const std::filesystem::path& program,
              const std::vector<std::string>& args = {},
              const std::map<std::string, std::string>& extra_env = {});

  void send(std::string_view body) { send_frame(body); }
  void send(const std::string& body) { send_frame(body); }
  void send(const char* body) { send_frame(body); }
  void send(const json& message) { send_frame(message.dump()); }

  json read_reply(std::chrono::seconds timeout = std::chrono::seconds(60));
};

// Plays the desktop application's receiver on a thread of the test: takes the first request that
// appears in the inbox, writes `result_text` as its result and deletes it.
class InboxResponder {
 public:
  InboxResponder(const HostHome& home, std::string result_text);
  ~InboxResponder();
  // Waits for the thread; the request's name stem and text (empty when none came).
  void join();
  const std::string& stem() const { return stem_; }
  const std::string& request_text() const { return request_; }

 private:
  std::thread thread_;
  std::string stem_;
  std::string request_;
};

// Records what happens to the names in one folder (inotify), to tell a file written in place from one
// renamed into place whole.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& dir);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  // The events so far for names ending in ".json": "create", "modify", "moved_to", ...
  std::vector<std::string> json_events();

 private:
  int fd_ = -1;
};

}  // namespace tvl::test
