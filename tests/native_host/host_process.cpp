/*
 * Provides the harness the native-host tests share: paths to built helpers, a throwaway user home,
 * a host process whose HOME and XDG_DATA_HOME point into that home, a thread that answers inbox
 * requests as the desktop application would, and an inotify recorder for one folder. HostHome
 * supplies the folders that host_options and InboxResponder derive their paths from. A host and a
 * responder built on the same home therefore meet in the same inbox.
 */
#include "native_host/host_process.hpp"

#include "browser/handoff/file_io.hpp"
#include "browser/handoff/handoff_files.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tvl::test {

std::filesystem::path built_host() {
  // TVL_BIN_DIR and the two helper macros are compile-time definitions; nothing here checks that
  // the files exist.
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

namespace {

PipedProcess::Options host_options(const HostHome& home, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& extra_env) {
  // Shared by all hosts across tests, so several hosts in one home each get their own stderr file.
  static std::atomic<int> counter{0};
  PipedProcess::Options o;
  o.args = args;
  // Starts from the test's environment; extra_env is applied last, so it can override HOME and
  // XDG_DATA_HOME too.
  o.env = current_environment();
  o.env["HOME"] = home.home().string();
  o.env["XDG_DATA_HOME"] = home.data_home().string();
  for (const auto& [k, v] : extra_env) o.env[k] = v;
  o.stderr_path = home.root() / ("stderr-" + std::to_string(counter++) + ".txt");
  return o;
}

}  // namespace

HostProcess::HostProcess(const HostHome& home, const std::filesystem::path& program,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra_env)
    : PipedProcess(program, host_options(home, args, extra_env)) {}

json HostProcess::read_reply(std::chrono::seconds timeout) {
  auto body = read_frame(timeout);
  // Records a failure instead of throwing so the test goes on, and returns a null json.
  if (!body) {
    ADD_FAILURE() << "the host ended without a reply; stderr: " << stderr_text();
    return json();
  }
  return json::parse(*body);
}

InboxResponder::InboxResponder(const HostHome& home, std::string result_text)
    : thread_([this, inbox = home.inbox(), results = home.results(), result = std::move(result_text)] {
        poll_until(
            std::chrono::seconds(30),
            [&] {
              // Checked every 5 ms for up to 30 s; names with no handoff stem are skipped.
              for (const auto& name : folder_names(inbox)) {
                auto stem = browser::handoff_file_stem(name);
                if (!stem) continue;
                stem_ = *stem;
                request_ = read_text(inbox / name);
                (void)browser::write_file_whole(browser::handoff_file_path(results, *stem), result);
                std::filesystem::remove(inbox / name);
                // Only the first request is answered; returning true ends the polling.
                return true;
              }
              return false;
            },
            std::chrono::milliseconds(5));
      }) {}

InboxResponder::~InboxResponder() {
  // Joining here keeps the thread from outliving stem_ and request_.
  join();
}

void InboxResponder::join() {
  if (thread_.joinable()) thread_.join();
}

FolderWatch::FolderWatch(const std::filesystem::path& dir) {
  // Non-blocking, so json_events can drain what is queued and then stop instead of waiting.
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
    // With IN_NONBLOCK, an empty queue makes read fail, which ends the loop.
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // len is 0 for events about the watched folder itself, which carry no name.
      std::string name = e->len ? std::string(e->name) : std::string();
      if (name.ends_with(".json")) {
        if (e->mask & IN_CREATE) out.push_back("create " + name);
        if (e->mask & IN_MODIFY) out.push_back("modify " + name);
        if (e->mask & IN_CLOSE_WRITE) out.push_back("close_write " + name);
        if (e->mask & IN_MOVED_TO) out.push_back("moved_to " + name);
      }
      // Records vary in length: each header is followed by len bytes of padded name.
      p += sizeof(inotify_event) + e->len;
    }
  }
  return out;
}

}  // namespace tvl::test
