/*
 * Shared helpers for the end-to-end browser tests. EventStream keeps one GET on /events open on
 * its own thread, splits the server-sent stream into frames and stores each named event, with its
 * data parsed as JSON when possible; wait_for and named read that list under the same mutex.
 * NativeHost starts the host program with the environment of an AppHome and exchanges framed JSON
 * over its pipes. launched_apps scans /proc for processes whose environment carries the
 * bridge-file marker the hosts pass on, so tests can wait for those starts to end. base64 and
 * expect_no_sanitizer_report support the message bodies and the final checks.
 */
#include "app_browser/browser_session.hpp"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tvl::test {

using namespace std::chrono_literals;

// --- events -------------------------------------------------------------------------------

EventStream::EventStream(AppProcess& app) {
  client_ = std::make_unique<httplib::Client>("127.0.0.1", app.port());
  // A 120 s read timeout keeps the long-lived GET from ending while the stream is quiet between
  // events.
  client_->set_read_timeout(120, 0);
  const std::string path = "/events?token=" + app.token();
  // The receiver runs once for each received chunk: it appends, parses whole frames and wakes
  // waiters. Returning false once stopping_ is set ends the request.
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
  // A timeout only records a failure, so the object can still exist unconnected; later waits then
  // just time out.
  if (!cv_.wait_for(lock, 10s, [&] { return connected_; })) ADD_FAILURE() << "event stream did not connect";
}

EventStream::~EventStream() {
  {
    // The flag is set first so the next chunk ends the request, and stop() wakes a read still
    // blocked; join could hang without both.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  client_->stop();
  reader_.join();
}

void EventStream::parse_locked() {
  // A blank line ends a frame. For example "event: x\ndata: a\ndata: b\n\n" gives the name x and
  // the data "a\nb", which is not strict JSON and is kept as a string.
  for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
    const std::string frame = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    Event event;
    std::string data;
    bool has_data = false;
    std::size_t start = 0;
    // The "<=" bound plus the break on npos lets the frame's last line, which has no newline, be
    // read too.
    while (start <= frame.size()) {
      std::size_t eol = frame.find('\n', start);
      const std::string line =
          frame.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
      // The connect comment has no event name, so it only sets the flag; its frame is dropped at
      // the name check below.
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

// Events are counted from the start of the stream, so an event that arrived before the call still
// counts. The result stays empty if the limit passes.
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
  // Overwriting lets a second call in the same home reuse the folder.
  std::filesystem::copy_file(built_host(), dir / "tvl-native-host",
                             std::filesystem::copy_options::overwrite_existing);
  return dir / "tvl-native-host";
}

namespace {
std::filesystem::path launched_bridge_info(const AppHome& home) {
  return home.root() / "launched-bridge.json";
}
}  // namespace

std::vector<pid_t> launched_apps(const AppHome& home) {
  // Environment entries are compared whole, so only an exact NAME=value entry matches.
  const std::string marker = "TVL_BRIDGE_INFO=" + launched_bridge_info(home).string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only numeric /proc entries are processes; names such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ_text;
    try {
      environ_text = read_text(entry.path() / "environ");
    } catch (const std::exception&) {
      continue;  // it ended while it was read
    }
    std::size_t begin = 0;
    while (begin < environ_text.size()) {
      // environ is a list of NUL-separated entries; a last entry with no NUL ends at the size.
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
  // This polls every 50 ms. Processes still alive are killed so they cannot outlive the test, and
  // false still fails the caller.
  if (poll_until(
          limit, [&] { return launched_apps(home).empty(); }, std::chrono::milliseconds(50)))
    return true;
  for (pid_t pid : launched_apps(home)) kill(pid, SIGKILL);
  return false;
}

namespace {

PipedProcess::Options host_options(const AppHome& home) {
  // The counter is static, so each host started in this test program gets its own stderr file,
  // even two hosts in one test.
  static std::atomic<int> counter{0};
  PipedProcess::Options o;
  // The browser passes the extension's origin.
  o.args = {"chrome-extension://ockpebnjfmhadgliockpebnjfmhadgli/"};
  // The same user as the application's, so that an application it starts finds the running one.
  o.env = app_environment(home, launched_bridge_info(home));
  o.stderr_path = home.root() / ("host-stderr-" + std::to_string(counter++) + ".txt");
  o.cwd = home.root();
  return o;
}

}  // namespace

NativeHost::NativeHost(const AppHome& home, const std::filesystem::path& program)
    : PipedProcess(program, host_options(home)) {}

json::Json NativeHost::reply(std::chrono::seconds limit) {
  auto body = read_frame(limit);
  if (!body) {
    ADD_FAILURE() << "no reply from the host; stderr: " << stderr_text();
    // Null rather than a throw lets the caller's comparison fail and the test go on.
    return nullptr;
  }
  auto parsed = json::parse_strict(*body);
  if (!parsed) ADD_FAILURE() << "reply is not JSON: " << *body;
  return parsed ? *parsed : json::Json(nullptr);
}

std::string base64(std::string_view data) {
  // The buffer holds four characters for each started group of three bytes: 1000 bytes make 4 *
  // 334 = 1336 characters.
  std::string text(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // The result is trimmed to the length EVP_EncodeBlock reports; empty input gives 0.
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace tvl::test

namespace tvl::test {

void expect_no_sanitizer_report(const std::string& stderr_text) {
  // Both report forms are checked: sanitizer headers and "runtime error:" lines.
  EXPECT_EQ(stderr_text.find("Sanitizer"), std::string::npos) << stderr_text;
  EXPECT_EQ(stderr_text.find("runtime error:"), std::string::npos) << stderr_text;
}

}  // namespace tvl::test
