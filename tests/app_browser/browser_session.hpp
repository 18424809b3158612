#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/app_process.hpp"
#include "common/json.hpp"
#include "support/piped_process.hpp"
#include "support/poll.hpp"

namespace tvl::test {

// The application's event stream (/events), read on a thread of its own from the moment it exists.
class EventStream {
 public:
  struct Event {
    std::string name;
    json::Json data;
  };

  explicit EventStream(AppProcess& app);  // returns once the stream is connected
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The `count`-th event of that name since the stream opened, waiting up to `limit`.
  std::optional<Event> wait_for(const std::string& name, std::chrono::milliseconds limit,
                                std::size_t count = 1);
  std::vector<Event> named(const std::string& name);

 private:
  void parse_locked();

  std::unique_ptr<httplib::Client> client_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  bool connected_ = false;
  bool stopping_ = false;
  std::vector<Event> events_;
};

// The real native host started as a browser starts it: framed messages on pipes, the user's
// folders of `home`, standard error into a file.
class NativeHost : public PipedProcess {
 public:
  NativeHost(const AppHome& home, const std::filesystem::path& program);

  void send(const json::Json& message) { send_frame(json::dump_compact(message)); }
  // The next reply, or null (with a test failure) when none comes within `limit`.
  json::Json reply(std::chrono::seconds limit = std::chrono::seconds(60));
};

// The built host, in the folder of the built application (so it can start it).
std::filesystem::path built_host();
// A copy of the host in a folder of its own: it finds no application beside it to start.
std::filesystem::path lone_host(const AppHome& home);

// The applications that hosts of `home` started: the processes whose environment names the bridge
// file those hosts pass on. Such a start hands over to the running instance and ends; waiting for
// that keeps it from outliving the test as a first instance of its own.
std::vector<pid_t> launched_apps(const AppHome& home);
// Waits up to `limit` for them to end; those still running are killed, and false is returned.
bool launched_apps_ended(const AppHome& home, std::chrono::milliseconds limit);

std::string base64(std::string_view data);

// A program's standard error holds no report of the sanitizers.
void expect_no_sanitizer_report(const std::string& stderr_text);

}  // namespace tvl::test
