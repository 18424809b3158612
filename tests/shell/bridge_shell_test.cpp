/*
 * Exercises the bridge shell, a loopback HTTP server that serves the page's files and answers
 * commands, window operations, tray and dialog requests and an event stream. The Bridge fixture
 * runs run_shell on a thread of its own, waits for the info file that gives the port and token,
 * then drives the server with httplib clients or with RawConnection sockets for bytes no client
 * would send. Each test sets builder_ fields (handlers, setup hooks, limits, flags) before
 * start(), and TearDown asks the shell to exit and joins its thread. The last tests call the gate,
 * route table, page file cache, host check and secret helpers directly, with no server running.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "platform/bridge/bridge_shell.hpp"
#include "platform/bridge/event_hub.hpp"
#include "platform/bridge/page_files.hpp"
#include "platform/bridge/routes.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/shell.hpp"
#include "platform/shell_backend.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace tvl::platform {
namespace {

using json::Json;
using namespace std::chrono_literals;

// A plain TCP connection to the bridge, for requests no HTTP client would send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect is tried only when socket succeeded. A failed connect closes the descriptor and
    // resets fd_, so the destructor does not close it a second time.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies are deleted because two copies would both close the same descriptor.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool open() const { return fd_ >= 0; }

  // False once the peer no longer takes bytes.
  bool send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process. That error is how send reports that the peer is gone.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // EINTR is retried. Any other error, or a send of zero bytes, ends the loop with false.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // A partial send drops the bytes already written, and the loop sends the rest.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the peer sends until it closes; none when it is still open after `limit`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit = 10s) {
    std::string got;
    // One deadline covers the whole read, so a peer that keeps sending a little at a time cannot
    // stretch it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // nullopt means the peer was still open at the deadline, even if bytes came. Tests use this
      // to tell a connection the bridge kept from one it ended.
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or interruption loops back, and the deadline check above then decides
      // whether to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // recv returns 0 when the peer closes in order, and everything gathered so far is returned,
      // which may be empty. A recv error also ends the read here.
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  // One answer with a Content-Length body; empty when the peer closes or nothing comes in time.
  std::string read_answer(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    for (;;) {
      // Reads only enough HTTP to split off one answer: the blank line that ends the head, then
      // the body length named in that head. Example: if the head ends at offset 116 and says
      // Content-Length: 7, the answer is returned once 116 + 4 + 7 = 127 bytes are in.
      std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t at = got.find("Content-Length: ");
        // The length counts only if its header comes before the head's end, so body text cannot
        // set it, and a missing header means 0. The offset 16 skips the exact text
        // "Content-Length: ", so the match is case-sensitive.
        std::size_t length = at == std::string::npos || at > end ? 0 : std::stoul(got.substr(at + 16));
        // Any bytes after this one answer are dropped. The tests send one request per read.
        if (got.size() >= end + 4 + length) return got.substr(0, end + 4 + length);
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A timeout gives an empty string, the same as a close, so callers check the result with
      // starts_with.
      if (left <= 0ms) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whether something (or the end) has arrived within `limit`, without reading it.
  bool wait_readable(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    // poll marks the socket readable for data and for an orderly close alike, so this cannot tell
    // the two apart.
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // Whether the peer has closed its side by now, without waiting.
  bool closed_by_peer() {
    // Drains whatever is buffered without blocking. A recv of 0 (close) or an error such as a
    // reset means closed. Nothing left to read means still open. Example: an answer followed by a
    // close gives one read of the answer, then a 0.
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // A zero timeout: nothing pending means the peer has neither sent more nor closed.
      if (::poll(&p, 1, 0) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
};

// How many HTTP answers a stream of bytes holds.
int answers_in(const std::string& wire) {
  // Counts each place the status-line prefix appears. Tests use it to check that a body holding a
  // whole request of its own got no second answer. Body bytes that contain the same text would
  // also be counted.
  int count = 0;
  for (std::size_t at = wire.find("HTTP/1.1 "); at != std::string::npos; at = wire.find("HTTP/1.1 ", at + 1))
    ++count;
  return count;
}

// Runs a bridge shell on a thread of its own, as the program's main thread would.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment selects the bridge backend, keeps runtime files and the info file in the
    // temp dir, and clears TVL_BRIDGE_PORT so no value from outside reaches the port parsing that
    // UnknownBackendOrBadPortCannotBuild tests.
    env_.set("TVL_SHELL", "bridge");
    env_.set("XDG_RUNTIME_DIR", tmp_.path().string());
    env_.set("TVL_BRIDGE_INFO", info_path().string());
    env_.set("TVL_BRIDGE_PORT", std::nullopt);
    // Tests assert these values later: the version through handle_->version() and app-version, the
    // title through /shell/window, and the policy, which comes back with frame-ancestors 'none'
    // appended.
    builder_.config.product_name = "Test App";
    builder_.config.version = "9.8.7";
    builder_.config.identifier = "com.tovrel.bridge-test";
    builder_.config.content_security_policy = "default-src 'self'";
    WindowConfig main;
    main.label = "main";
    main.title = "Test Window";
    builder_.config.windows = {main};
    // index.html is the only asset, so any other page path is a 404, as /missing.js shows.
    builder_.config.assets = [](std::string_view path) -> std::optional<Asset> {
      if (path == "index.html") return Asset{"text/html", "<p>page</p>"};
      return std::nullopt;
    };
    builder_.args = std::vector<std::string>{"app"};
  }

  void TearDown() override {
    // request_exit is called only if start got as far as setup. wait_exit resets handle_, so a
    // test that already waited for the exit skips it. The join keeps the fixture's members alive
    // until the shell's thread is done.
    if (handle_) handle_->request_exit(0);
    if (thread_.joinable()) thread_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::filesystem::path info_path() const { return tmp_ / "bridge.json"; }

  // The one command: "echo" answers with its arguments.
  void answer_echo() {
    // Replies with the arguments object unchanged, so a body of {"n":1} comes back byte for byte,
    // as the raw tests compare.
    builder_.make_command_handler = [](Shell&) -> CommandHandler {
      return [](CommandRequest req) {
        if (req.name != "echo") return false;
        req.reply(req.args);
        return true;
      };
    };
  }

  // Starts the shell and waits until it has written its bridge info.
  void start() {
    // Wraps the setup a test may have set, so the shell's handle and Shell pointer are stored on
    // the shell's thread before that setup runs. Its status is passed through unchanged, and a
    // failed setup ends the shell with no info file.
    auto user_setup = builder_.setup;
    builder_.setup = [this, user_setup](Shell& shell) -> Status {
      handle_ = shell.handle();
      shell_ = &shell;
      if (user_setup) return user_setup(shell);
      return {};
    };
    // The packaged_task makes run_shell's Result available through exit_, both for wait_exit and
    // for noticing an early end while waiting.
    std::packaged_task<Result<int>()> task([this] { return run_shell(builder_); });
    exit_ = task.get_future();
    thread_ = std::thread(std::move(task));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Checks every 10 ms for up to 10 s. A failed ASSERT returns from start alone, so the calling
    // test goes on with port_ still 0, but it is already marked failed.
    while (!std::filesystem::exists(info_path())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no bridge info";
      ASSERT_NE(exit_.wait_for(10ms), std::future_status::ready) << "the shell ended at start";
    }
    // The info file is JSON with the port and the token. The default client then sends the token
    // as a Bearer header with every request.
    Json info = json::parse_strict(test::read_text(info_path())).value();
    port_ = info.at("port").get<int>();
    token_ = info.at("token").get<std::string>();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(10, 0);
    client_->set_default_headers({{"Authorization", "Bearer " + token_}});
  }

  // Waits up to 10 s. Joining and dropping handle_ here keeps TearDown from asking a finished
  // shell to exit.
  Result<int> wait_exit() {
    if (exit_.wait_for(10s) != std::future_status::ready) return fail("the shell did not end");
    thread_.join();
    handle_.reset();
    return exit_.get();
  }

  // Gives a null Json for a failed or refused request instead of throwing. Tests also call it just
  // so that a request has gone through the main loop.
  Json window() {
    auto res = client_->Get("/shell/window");
    if (!res || res->status != 200) return nullptr;
    return json::parse_strict(res->body).value();
  }

  // Every post is typed application/json, so the default client's requests pass the body type
  // check, and an empty body is sent when none is given.
  httplib::Result post(const std::string& path, const std::string& body = "") {
    return client_->Post(path.c_str(), body, "application/json");
  }

  test::TempDir tmp_;
  test::ScopedEnvironment env_;
  ShellBuilder builder_;
  std::thread thread_;
  // Holds run_shell's result. It is ready early only if the shell ended during start.
  std::future<Result<int>> exit_;
  // Set on the shell's thread during setup. Tests use it to emit events and change the window from
  // other threads.
  std::shared_ptr<AppHandle> handle_;
  Shell* shell_ = nullptr;  // for the main loop's own use in handlers
  int port_ = 0;
  // The token read from the info file, sent by client_ as a Bearer header.
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(Bridge, InfoFileIsPrivate) {
  // The token guards every route but the page, so the file that holds it must be readable only by
  // its owner.
  start();
  struct stat st {};
  ASSERT_EQ(::stat(info_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(token_.size(), 64u);
  // 64 lowercase hexadecimal characters and nothing else.
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  // After a normal start, no temporary file is left beside the info file.
  EXPECT_FALSE(std::filesystem::exists(info_path().string() + ".tmp"));
}

// A start killed before its rename leaves its temporary file; a planted link may stand at any
// name. Neither is written through, and neither stops a later start.
TEST_F(Bridge, NothingAtATemporaryNameStopsAStartOrIsWrittenThrough) {
  const std::filesystem::path target = tmp_ / "precious.txt";
  test::write_text(target, "the user's own words");
  const std::filesystem::path leftover = info_path().string() + ".tmp";
  // A symbolic link, at a name shaped like a per-start temporary, that points at a file of the
  // user's. Writing the info through it would overwrite that file.
  const std::filesystem::path link = info_path().string() + ".0000000000000000.tmp";
  test::write_text(leftover, "{\"port\":1");
  std::filesystem::create_symlink(target, link);
  start();
  // The leftover still holds its truncated JSON, and the link and its target are unchanged, yet
  // the start wrote a private info file.
  EXPECT_EQ(test::read_text(leftover), "{\"port\":1");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(test::read_text(target), "the user's own words");
  struct stat st {};
  ASSERT_EQ(::stat(info_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Collects every entry whose path begins with the info path, to show that the start left nothing
  // beyond these three names.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path()))
    if (entry.path().string().starts_with(info_path().string())) names.insert(entry.path().filename());
  EXPECT_EQ(names,
            (std::set<std::string>{"bridge.json", "bridge.json.tmp", "bridge.json.0000000000000000.tmp"}));
}

// Who may ask what: the token guards what acts or reads state, and only the page's own origin,
// on the bridge's own host name, gets through at all.
TEST_F(Bridge, RequestsAreCheckedForHostOriginTokenAndBodyType) {
  builder_.make_command_handler = [](Shell&) -> CommandHandler {
    // Wraps the arguments under "args". This test only checks statuses, and the exact 415 message
    // at the end.
    return [](CommandRequest req) {
      if (req.name != "echo") return false;
      req.reply(Json{{"args", req.args}});
      return true;
    };
  };
  start();
  // This client sends no default Authorization, so each case carries exactly the headers listed.
  httplib::Client bare("127.0.0.1", port_);
  const std::string port = std::to_string(port_);
  const std::string bearer = "Bearer " + token_;
  std::string wrong = token_;
  // Changes only the last character, between '0' and '1', so the wrong token has the right length
  // and differs in one place. Example: a token ending in "a5" becomes one ending in "a0".
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    std::string content_type;
    int status;
  };
  const std::string json = "application/json";
  // Each row is method, path, extra headers, content type and expected status. Every POST sends
  // "{}", and a Host header in a row replaces the one the client would add. The escaped
  // "/%69nvoke" still needs the token, and "POST /" is refused 401 although the page itself is
  // public.
  const Case cases[] = {
      // The token, in the header only.
      {"GET", "/shell/window", {}, "", 401},
      {"GET", "/shell/window", {{"Authorization", "Bearer " + wrong}}, "", 401},
      {"GET", "/shell/window", {{"Authorization", "Bearer " + token_.substr(0, 63)}}, "", 401},
      {"GET", "/shell/window", {{"Authorization", "Basic " + token_}}, "", 401},
      {"GET", "/shell/window", {{"Authorization", bearer}}, "", 200},
      {"GET", "/shell/window?token=" + token_, {}, "", 401},
      {"POST", "/invoke/echo?token=" + token_, {}, json, 401},
      {"POST", "/shell/close-request?token=" + token_, {}, json, 401},
      {"GET", "/events?token=" + wrong, {}, "", 401},
      {"POST", "/invoke/echo", {}, json, 401},
      {"POST", "/%69nvoke/echo", {}, json, 401},
      {"POST", "/invoke/echo", {{"Authorization", bearer}}, json, 200},
      // The page is public, and a token in its address changes nothing.
      {"GET", "/", {}, "", 200},
      {"GET", "/?token=" + wrong, {}, "", 200},
      {"GET", "/missing.js", {}, "", 404},
      {"POST", "/", {}, json, 401},
      // Only the bridge's own names.
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Host", "localhost:" + port}}, json, 200},
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Host", "LocalHost:" + port}}, json, 200},
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Host", "evil.example:" + port}}, json, 421},
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Host", "127.0.0.1:1"}}, json, 421},
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Host", "127.0.0.1"}}, json, 421},
      {"GET", "/", {{"Host", "evil.example:" + port}}, "", 421},
      // Only the page's own origin.
      {"POST",
       "/invoke/echo",
       {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:" + port}},
       json,
       200},
      {"POST",
       "/invoke/echo",
       {{"Authorization", bearer}, {"Origin", "http://localhost:" + port}},
       json,
       200},
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:1"}}, json, 403},
      {"POST",
       "/invoke/echo",
       {{"Authorization", bearer}, {"Origin", "https://127.0.0.1:" + port}},
       json,
       403},
      {"POST",
       "/invoke/echo",
       {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:" + port + ".evil"}},
       json,
       403},
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Origin", "null"}}, json, 403},
      {"GET", "/", {{"Origin", "http://evil.example"}}, "", 403},
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Sec-Fetch-Site", "same-origin"}}, json, 200},
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Sec-Fetch-Site", "none"}}, json, 200},
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Sec-Fetch-Site", "same-site"}}, json, 403},
      {"POST", "/invoke/echo", {{"Authorization", bearer}, {"Sec-Fetch-Site", "cross-site"}}, json, 403},
      {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
      // Bodies in JSON only: a form or a plain fetch from elsewhere cannot send that type.
      {"POST", "/invoke/echo", {{"Authorization", bearer}}, "application/json; charset=utf-8", 200},
      {"POST", "/invoke/echo", {{"Authorization", bearer}}, "Application/JSON", 200},
      {"POST", "/invoke/echo", {{"Authorization", bearer}}, "text/plain", 415},
      {"POST", "/invoke/echo", {{"Authorization", bearer}}, "application/x-www-form-urlencoded", 415},
      {"POST", "/invoke/echo", {{"Authorization", bearer}}, "multipart/form-data; boundary=x", 415},
      {"POST", "/invoke/echo", {{"Authorization", bearer}}, "application/jsonp", 415},
      {"POST", "/invoke/echo", {{"Authorization", bearer}}, "", 415},
      {"POST", "/shell/minimize", {{"Authorization", bearer}}, "text/plain", 415},
  };
  for (const auto& c : cases) {
    // A GET ignores the row's content type.
    auto res = c.method == "GET" ? bare.Get(c.path.c_str(), c.headers)
                                 : bare.Post(c.path.c_str(), c.headers, "{}", c.content_type.c_str());
    ASSERT_TRUE(res) << c.path;
    std::string context = c.method + " " + c.path + " " + c.content_type;
    for (const auto& [name, value] : c.headers) context += " " + name + ": " + value;
    EXPECT_EQ(res->status, c.status) << context;
    // Every row that is not 200, the 404 included, must carry a JSON body with an "error" key.
    if (c.status == 200) continue;
    // Every refusal says why.
    auto body = json::parse_strict(res->body);
    ASSERT_TRUE(body) << context << " " << res->body;
    EXPECT_TRUE(body->contains("error")) << context;
  }
  // A refused close request leaves the window open.
  EXPECT_EQ(window()["visible"], true);
  // The 415 refusal uses this exact message.
  auto res = bare.Post("/invoke/echo", {{"Authorization", bearer}}, "{}", "text/plain");
  EXPECT_EQ(json::parse_strict(res->body).value(),
            (Json{{"error", "the body must be sent as application/json"}}));
}

// A refused request's body may hold a request of its own (a form posted by another site), with
// the token or waiting for the page's next call to complete its head. It never runs.
TEST_F(Bridge, ARefusedRequestEndsItsConnectionAndItsBodyNeverRuns) {
  start();
  // A complete request with the token that would close the window if it ever ran, sent as the body
  // of a refused request.
  const std::string inner = "POST /shell/close-request HTTP/1.1\r\nHost: " + host() +
                            "\r\nAuthorization: Bearer " + token_ +
                            "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string headers;
    int status;
  };
  // Each row is refused at its head for a different reason: 401 for a missing token, 415 for a
  // text body, 403 for a foreign origin and 421 for a foreign host. The last three carry the
  // token, so only the refusal keeps the inner request from running.
  const Case cases[] = {
      {"Host: " + host() + "\r\nContent-Type: text/plain\r\n", 401},
      {"Host: " + host() + "\r\nAuthorization: Bearer " + token_ + "\r\nContent-Type: text/plain\r\n", 415},
      {"Host: " + host() + "\r\nOrigin: http://127.0.0.1:1\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Type: application/json\r\n",
       403},
      {"Host: evil.example:" + std::to_string(port_) + "\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Type: application/json\r\n",
       421},
  };
  for (const auto& c : cases) {
    for (bool head_alone : {false, true}) {
      std::string head_start = "POST /shell/tray-click HTTP/1.1\r\n" + c.headers + "Content-Length: ";
      // Sent at once, the inner request starts at the connection's offset 4096; else the head
      // goes alone and the body after its answer.
      std::string body = inner;
      if (!head_alone) {
        // The head is head_start, four digits of body length and the two CRLFs (4 bytes). Padding
        // fills up to 4096, so the inner request starts exactly there. Example: a head_start of
        // 150 bytes makes a 158-byte head and 3938 bytes of padding.
        std::size_t head_size = head_start.size() + 4 + 4;  // four digits and the blank line
        body = std::string(4096 - head_size, 'x') + inner;
      }
      std::string head = head_start + std::to_string(body.size()) + "\r\n\r\n";
      RawConnection conn(port_);
      ASSERT_TRUE(conn.open());
      std::string wire;
      if (head_alone) {
        ASSERT_TRUE(conn.send(head));
        // The answer comes before the body is sent.
        ASSERT_TRUE(conn.wait_readable());
        // The result is not checked, because the bridge may already have ended the connection
        // after its answer.
        conn.send(body);
      } else {
        // Confirms the four-digit guess: the body length fell between 1000 and 9999.
        ASSERT_EQ(head.size() + body.size() - inner.size(), 4096u);
        ASSERT_TRUE(conn.send(head + body));
      }
      auto rest = conn.read_to_end();
      // nullopt means the bridge kept the connection open after refusing it.
      ASSERT_TRUE(rest) << c.status << " the connection stayed open";
      wire += *rest;
      std::string context =
          std::to_string(c.status) + (head_alone ? " head alone" : " at once") + "\n" + wire;
      // Exactly one answer, the refusal of the outer head, with Connection: close, whether the
      // inner request came with the head or after the answer.
      EXPECT_EQ(answers_in(wire), 1) << context;
      EXPECT_TRUE(wire.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << context;
      EXPECT_NE(wire.find("Connection: close"), std::string::npos) << context;
    }
  }
  // The window is still visible and the shell has not exited, so the inner close request never
  // ran.
  EXPECT_EQ(window()["visible"], true);
  EXPECT_NE(exit_.wait_for(0s), std::future_status::ready);
}

// The head may be 64 KiB in all and the body 16 MiB, also when it comes in chunks; bigger ones
// are answered and their connection ends.
TEST_F(Bridge, HeadsAndBodiesHaveTheirLimits) {
  answer_echo();
  start();
  // Each filler line is 10 + 8000 + 2 = 8012 bytes. Seven make about 56 KB, under 64 KiB, and nine
  // make about 72 KB, over it, which must get a 431.
  const std::string line = "X-Filler: " + std::string(8000, 'a') + "\r\n";
  for (int lines : {7, 9}) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.open());
    std::string head = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n";
    for (int i = 0; i < lines; ++i) head += line;
    head += "\r\n";
    conn.send(head);
    if (lines == 7) {
      // Under the limit: answered, and the connection stays for the next request.
      EXPECT_FALSE(conn.read_to_end(500ms));
      continue;
    }
    auto wire = conn.read_to_end();
    ASSERT_TRUE(wire);
    EXPECT_TRUE(wire->starts_with("HTTP/1.1 431 ")) << *wire;
    EXPECT_EQ(answers_in(*wire), 1);
  }

  // Sends the body on a thread of its own, because the bridge may answer and stop reading before
  // the upload ends. The reader collects everything until the close or 30 s.
  auto chunked = [&](std::size_t total) {
    RawConnection conn(port_);
    EXPECT_TRUE(conn.open());
    std::string head =
        "POST /invoke/echo HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token_ +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    std::thread sender([&] {
      if (!conn.send(head)) return;
      // {"s":"aaaa..."} in chunks of 1 MiB.
      std::string body = "{\"s\":\"" + std::string(total - 8, 'a') + "\"}";
      constexpr std::size_t CHUNK = 1 << 20;
      for (std::size_t at = 0; at < body.size(); at += CHUNK) {
        std::string piece = body.substr(at, CHUNK);
        char size[32];
        // Each chunk's size line is in hexadecimal, as chunked framing requires. A full chunk of 1
        // MiB is "100000".
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!conn.send(size + piece + "\r\n")) return;
      }
      conn.send("0\r\n\r\n");
    });
    auto wire = conn.read_to_end(30s);
    sender.join();
    // "(still open)" makes the starts_with checks fail with a readable message.
    return wire.value_or("(still open)");
  };
  std::string small = chunked(1 << 20);
  EXPECT_TRUE(small.starts_with("HTTP/1.1 200 ")) << small.substr(0, 200);
  std::string big = chunked((16 << 20) + (1 << 20));
  EXPECT_TRUE(big.starts_with("HTTP/1.1 413 ")) << big.substr(0, 200);
}

// Clients that send their heads slowly hold nothing for long, and however many of them wait,
// commands are still answered.
TEST_F(Bridge, SlowHeadsAreCutOffAndLeaveCommandsAnswered) {
  answer_echo();
  // A short head deadline keeps this test under a few seconds.
  builder_.bridge_limits.head_deadline = 300ms;
  start();
  {
    // One header line every 50 ms, never the blank line: closed once the head's time is up.
    RawConnection slow(port_);
    ASSERT_TRUE(slow.open());
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));
    bool cut = false;
    // Up to 200 rounds of 50 ms, 10 s in all. The connection counts as cut when a send fails or
    // when closed_by_peer sees the close.
    for (int i = 0; i < 200 && !cut; ++i) {
      std::this_thread::sleep_for(50ms);
      cut = !slow.send("X-Slow: 1\r\n") || slow.closed_by_peer();
    }
    EXPECT_TRUE(cut);
  }
  // A body slower than its size allows is cut off too.
  {
    RawConnection slow(port_);
    ASSERT_TRUE(slow.open());
    // Announces a 10-byte body and sends 1 byte of it.
    ASSERT_TRUE(slow.send("POST /invoke/echo HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                          token_ + "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{"));
    auto wire = slow.read_to_end(20s);
    ASSERT_TRUE(wire);
    // The bridge closes with no answer at all, within 20 s.
    EXPECT_EQ(*wire, "");
  }
}

TEST_F(Bridge, ManySlowClientsLeaveCommandsAnswered) {
  answer_echo();
  constexpr int SLOW = 1200;
  // Each connection takes a descriptor here and one in the bridge.
  rlimit fds{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
  const rlimit saved = fds;
  // 4 × 1200 = 4800 descriptors leave room for both ends of each connection. The soft limit is
  // raised when the hard limit allows it, and otherwise the test is skipped.
  if (fds.rlim_cur < 4 * SLOW) {
    if (fds.rlim_max < 4 * SLOW) GTEST_SKIP() << "needs " << 4 * SLOW << " file descriptors";
    fds.rlim_cur = 4 * SLOW;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fds), 0);
  }
  start();
  {
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < SLOW; ++i) {
      slow.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(slow.back()->open()) << i;
      // Each slow head is left without its blank line, so none of them is ever complete.
      slow.back()->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n");
    }
    // They go on sending a header line now and then while the commands are asked.
    std::atomic<bool> done = false;
    std::thread trickle([&] {
      // At most 300 rounds of 100 ms, 30 s in all, and it stops once the commands are done. Sends
      // on connections the bridge has closed just fail.
      for (int round = 0; round < 300 && !done; ++round) {
        for (auto& c : slow) c->send("X-Slow: 1\r\n");
        std::this_thread::sleep_for(100ms);
      }
    });
    // Five echo calls, each on a fresh connection with a 20 s timeout, while the slow clients are
    // still sending.
    for (int i = 0; i < 5; ++i) {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(20, 0);
      auto res = c.Post("/invoke/echo", {{"Authorization", "Bearer " + token_}},
                        R"({"n":)" + std::to_string(i) + "}", "application/json");
      ASSERT_TRUE(res) << i;
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, R"({"n":)" + std::to_string(i) + "}");
    }
    done = true;
    trickle.join();
    // Only a bounded number of them was ever held: the rest were let go at once.
    int open = 0;
    // A slow connection the bridge let go reads as closed. The number still open must not exceed
    // the unproven_connections limit.
    for (auto& c : slow) open += c->closed_by_peer() ? 0 : 1;
    EXPECT_LE(open, static_cast<int>(builder_.bridge_limits.unproven_connections));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Past its head, a client without the token still counts among those kept only up to the limit:
// while its body comes, and while a refused request is let go.
TEST_F(Bridge, ClientsWithoutTheTokenAreKeptOnlyUpToTheLimitAtEveryStage) {
  // A low limit, so that 12 clients are three times what may be kept.
  builder_.bridge_limits.unproven_connections = 4;
  start();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(held.back()->open());
    // Even clients send a GET announcing 100 body bytes and send 1, so they wait in the body
    // stage. Odd clients send a POST without the token, which is refused and then let go. None
    // shows the token.
    std::string head = i % 2 == 0 ? "GET / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100\r\n\r\n{"
                                  : "POST /invoke/echo HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    ASSERT_TRUE(held.back()->send(head));
  }
  // The token's holder gets through, and the others were closed down to the limit.
  EXPECT_EQ(window()["visible"], true);
  int open = 0;
  for (auto& c : held) open += c->closed_by_peer() ? 0 : 1;
  EXPECT_LE(open, 4);
}

// A connection that has shown the token keeps its place however many others come without it.
TEST_F(Bridge, AConnectionThatShowedTheTokenIsNeverClosedToMakeRoom) {
  answer_echo();
  builder_.bridge_limits.unproven_connections = 4;
  start();
  RawConnection proven(port_);
  ASSERT_TRUE(proven.open());
  // Content-Length 7 matches the 7 bytes of {"n":1}.
  const std::string call = "POST /invoke/echo HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                           token_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"n\":1}";
  ASSERT_TRUE(proven.send(call));
  // The first call proves the token on this connection before the flood comes.
  ASSERT_TRUE(proven.read_answer().starts_with("HTTP/1.1 200 "));
  // Idle now, between two calls, while a flood of connections without the token comes.
  std::vector<std::unique_ptr<RawConnection>> flood;
  // Forty unproven connections, ten times the limit, each with a head never finished.
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(flood.back()->open());
    flood.back()->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n");
  }
  EXPECT_EQ(window()["visible"], true);
  // The same connection, reused, is still answered with the echo.
  ASSERT_TRUE(proven.send(call));
  std::string again = proven.read_answer();
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200 ")) << again;
  EXPECT_TRUE(again.ends_with("{\"n\":1}")) << again;
}

// Without the token a request keeps no body: it is refused at its head, whatever its framing.
TEST_F(Bridge, ARequestWithoutTheTokenCarriesNoBody) {
  start();
  struct Case {
    std::string request;
    int status;
  };
  const std::string h = "Host: " + host() + "\r\n";
  const std::string bearer = "Authorization: Bearer " + token_ + "\r\n";
  // A body is refused with 413 whether it comes by length (even on HEAD, and at 16 MiB) or
  // chunked. Content-Length: 0 is no body, and with the token a 4-byte body on a GET is taken. The
  // 200 rows ask for Connection: close so the read can end.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n" + h + "Content-Length: 100\r\n\r\n", 413},
      {"HEAD / HTTP/1.1\r\n" + h + "Content-Length: 16777216\r\n\r\n", 413},
      {"GET /index.html HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\n" + h + "Content-Length: 0\r\nConnection: close\r\n\r\n", 200},
      {"GET /shell/window HTTP/1.1\r\n" + h + bearer + "Content-Length: 4\r\nConnection: close\r\n\r\nnull",
       200},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.open());
    ASSERT_TRUE(conn.send(c.request));
    auto wire = conn.read_to_end();
    ASSERT_TRUE(wire) << c.request;
    EXPECT_TRUE(wire->starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.request << *wire;
    EXPECT_EQ(answers_in(*wire), 1) << c.request;
  }
}

// After a refusal the bridge reads what follows only for one deadline in all, however slowly it
// comes.
TEST_F(Bridge, ARefusedConnectionIsDrainedForOneDeadlineInAll) {
  builder_.bridge_limits.head_deadline = 300ms;
  start();
  RawConnection conn(port_);
  ASSERT_TRUE(conn.open());
  // No token and 5000 announced body bytes: refused, and after that only drained.
  ASSERT_TRUE(
      conn.send("POST /invoke/echo HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 5000\r\n\r\n"));
  // Waits for the refusal before sending any of the body.
  ASSERT_TRUE(conn.wait_readable());
  // A byte every 100 ms, well within the deadline each, for far longer than the deadline. The
  // answer ended the bridge's side at once; a send fails only once the connection is gone.
  bool closed = false;
  // Thirty bytes at 100 ms apart, 3 s in all, ten times the deadline. Sends go on succeeding until
  // the bridge's close is seen, and then one fails.
  for (int i = 0; i < 30 && !closed; ++i) {
    std::this_thread::sleep_for(100ms);
    closed = !conn.send("x");
  }
  EXPECT_TRUE(closed);
}

// The longest target a head may hold reaches every kind of route, and none of them ends the
// program or stalls it; the same goes for one that fills the head with escapes.
TEST_F(Bridge, TheLongestTargetsAreAnsweredOnEveryRoute) {
  answer_echo();
  start();
  struct Case {
    std::string method, prefix;
    bool token;
    int status;
  };
  // Each row gives the expected status for a target filled up to the head limit, with and without
  // the token. An over-long command name with the token is a 400, and unknown shell paths are
  // 404s.
  const Case cases[] = {
      {"GET", "/", false, 404},
      {"GET", "/assets/", true, 404},
      {"HEAD", "/", false, 404},
      {"POST", "/invoke/", false, 401},
      {"POST", "/invoke/", true, 400},
      {"POST", "/shell/", false, 401},
      {"POST", "/shell/", true, 404},
      {"POST", "/shell/tray-menu/", true, 404},
      {"POST", "/shell/tray-menu/", false, 401},
      {"GET", "/shell/window/", true, 404},
      {"GET", "/events?x=", false, 401},
  };
  for (const auto& c : cases) {
    for (char fill : {'a', '%'}) {
      std::string rest = " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
      if (c.token) rest += "Authorization: Bearer " + token_ + "\r\n";
      if (c.method == "POST") rest += "Content-Type: application/json\r\nContent-Length: 0\r\n";
      rest += "\r\n";
      // The room left for the name once the method, space, prefix and the rest of the head are
      // counted, so the head comes to exactly 64 KiB with 'a'. With '%' it may fall up to 2 bytes
      // short.
      const std::size_t room = 64 * 1024 - c.method.size() - 1 - c.prefix.size() - rest.size();
      std::string name = fill == 'a' ? std::string(room, 'a') : std::string();
      while (fill == '%' && name.size() + 3 <= room) name += "%61";
      const std::string head = c.method + " " + c.prefix + name + rest;
      ASSERT_LE(head.size(), 64u * 1024);
      RawConnection conn(port_);
      ASSERT_TRUE(conn.open());
      ASSERT_TRUE(conn.send(head));
      auto wire = conn.read_to_end();
      const std::string context = c.method + " " + c.prefix + " " + fill + (c.token ? " token" : "");
      ASSERT_TRUE(wire) << context;
      EXPECT_TRUE(wire->starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
          << context << wire->substr(0, 80);
    }
  }
  // After every long target the program is still running and its window is visible.
  EXPECT_EQ(window()["visible"], true);
}

TEST_F(Bridge, ARangeOfAnAssetGetsTheWholeAsset) {
  start();
  httplib::Client bare("127.0.0.1", port_);
  // Every Range is ignored, even "bytes=100-", which starts past the 11-byte body: the answer is
  // 200 with the whole body and no Content-Range.
  for (const char* range : {"bytes=0-0", "bytes=2-4", "bytes=-1", "bytes=100-"}) {
    auto res = bare.Get("/", {{"Range", range}});
    ASSERT_TRUE(res) << range;
    EXPECT_EQ(res->status, 200) << range;
    EXPECT_EQ(res->body, "<p>page</p>") << range;
    EXPECT_FALSE(res->has_header("Content-Range")) << range;
  }
}

TEST_F(Bridge, CommandsAnswerOnTheMainLoopWithTheirResultOrError) {
  // Megabytes of reply, as a long history's list is: the allocator is trimmed after it.
  Json long_list = Json::array();
  for (int i = 0; i < 20000; ++i)
    long_list.push_back({{"id", std::to_string(i)}, {"name", std::string(60, 'x')}});
  builder_.make_command_handler = [long_list](Shell& shell) -> CommandHandler {
    // One handler serves every row. A name it does not know returns false, which the bridge
    // answers with "not found".
    return [&shell, long_list](CommandRequest req) {
      if (req.name == "long") {
        req.reply(long_list);
      } else if (req.name == "echo") {
        req.reply(Json{{"args", req.args}, {"on_main", shell.on_main_thread()}});
      } else if (req.name == "fail") {
        req.reply(fail(Error("root cause").context("write TVL settings")));
      } else if (req.name == "later") {
        // The request is moved into a detached thread, so the reply comes 50 ms after the handler
        // has returned and the HTTP answer waits for it.
        std::thread([req = std::move(req)] {
          std::this_thread::sleep_for(50ms);
          req.reply(Json("done"));
          // Only the first reply counts: the answer stays "done".
          req.reply(Json("ignored"));
        }).detach();
      } else if (req.name == "throw") {
        throw std::runtime_error("boom");
      } else if (req.name != "drop") {
        return false;
      }
      return true;
    };
  };
  start();
  struct Case {
    std::string path, body;
    int status;
    Json answer;
  };
  // The rows show echo replying on the main loop and an empty body taken as {}. A failure reports
  // only the outermost context, and an exception becomes "command failed: boom". Non-object
  // arguments are refused before the handler, names are case-sensitive, and the long list comes
  // back whole.
  const Case cases[] = {
      {"/invoke/echo", R"({"id":"x"})", 200, {{"args", {{"id", "x"}}}, {"on_main", true}}},
      {"/invoke/echo", "", 200, {{"args", Json::object()}, {"on_main", true}}},
      {"/invoke/fail", "{}", 400, {{"error", "write TVL settings"}}},
      {"/invoke/later", "{}", 200, "done"},
      {"/invoke/drop", "{}", 400, {{"error", "command ended without a reply"}}},
      {"/invoke/throw", "{}", 400, {{"error", "command failed: boom"}}},
      {"/invoke/echo", "[1]", 400, {{"error", "invalid arguments for command echo: expected an object"}}},
      {"/invoke/Echo", "{}", 400, {{"error", "command Echo not found"}}},
      {"/invoke/long", "{}", 200, long_list},
  };
  for (const auto& c : cases) {
    auto res = post(c.path, c.body);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(json::parse_strict(res->body).value(), c.answer) << c.path;
  }
  // An array, a truncated object and an object with a repeated key are each refused with 400 and
  // an error.
  for (std::string bad : {"[1]", "{\"a\":1", "{\"a\":1,\"a\":2}"}) {
    auto res = post("/invoke/echo", bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_TRUE(json::parse_strict(res->body).value().contains("error")) << bad;
  }
}

TEST_F(Bridge, EventsReachTheStream) {
  start();
  std::mutex mu;
  std::string received;
  std::atomic<bool> enough = false;
  std::thread reader([&] {
    httplib::Client sse("127.0.0.1", port_);
    sse.set_read_timeout(10, 0);
    // The token goes in the address here, which the gate allows only for GET /events.
    sse.Get(("/events?token=" + token_).c_str(), [&](const char* data, std::size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      // Returning false ends the read, so the reader stops at the first chunk after enough is set.
      return !enough.load();
    });
  });
  auto wait_for = [&](const std::string& text) {
    return test::poll_until(10s, [&] {
      std::lock_guard lock(mu);
      return received.find(text) != std::string::npos;
    });
  };
  // Every stream opens with the comment line ": connected".
  ASSERT_TRUE(wait_for(": connected\n\n"));

  // Emitted from a thread of its own, as download tasks do.
  std::thread([&] {
    // Emitted from a thread other than the main loop.
    EXPECT_TRUE(handle_->emit("download-updated", R"({"id":"a","status":"queued"})"));
    EXPECT_TRUE(handle_->emit("multi", "line one\nline two"));
    // A name with a space and a newline is refused: emit returns false and nothing reaches the
    // stream.
    EXPECT_FALSE(handle_->emit("bad name\n", "null"));
  }).join();
  EXPECT_TRUE(wait_for("event: download-updated\ndata: {\"id\":\"a\",\"status\":\"queued\"}\n\n"));
  // Each line of the data becomes a "data:" line of its own.
  EXPECT_TRUE(wait_for("event: multi\ndata: line one\ndata: line two\n\n"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(received.find("bad name"), std::string::npos);
  }
  enough = true;
  // One more event wakes the reader so that its callback sees enough and returns.
  handle_->emit("last", "null");
  reader.join();
}

// Readers of the event stream on threads of their own, each keeping its stream open until told.
class StreamReaders {
 public:
  StreamReaders(int port, const std::string& token, int count) {
    for (int i = 0; i < count; ++i) {
      // A deque keeps each reader's string in place while more are added. Each thread writes only
      // to its own index, under mu_.
      received_.emplace_back();
      threads_.emplace_back([this, port, token, i] {
        httplib::Client sse("127.0.0.1", port);
        sse.set_read_timeout(30, 0);
        // Half by the header, half by the address, as an event source must.
        httplib::Headers headers;
        std::string path = "/events";
        // Even readers send the Bearer header and odd ones the query token, so both ways in are
        // tested at once.
        if (i % 2 == 0) {
          headers.emplace("Authorization", "Bearer " + token);
        } else {
          path += "?token=" + token;
        }
        sse.Get(path.c_str(), headers, [this, i](const char* data, std::size_t n) {
          std::lock_guard lock(mu_);
          received_[i].append(data, n);
          // Returning false ends the read once enough_ is set and the next chunk comes.
          return !enough_.load();
        });
      });
    }
  }
  // Stops with no wake, so each join waits for that reader's next chunk or its 30 s timeout.
  ~StreamReaders() { stop({}); }

  // Whether every reader has seen `text` within a few seconds.
  bool all_saw(const std::string& text) {
    // Checks all readers under the lock until every one holds `text`, for up to 10 s.
    return test::poll_until(10s, [&] {
      std::lock_guard lock(mu_);
      return std::ranges::all_of(received_,
                                 [&](const std::string& r) { return r.find(text) != std::string::npos; });
    });
  }

  // Ends the readers; `wake` sends something so that each one returns from its read.
  void stop(const std::function<void()>& wake) {
    // enough_ is set before the wake, so the chunk the wake sends is the one that ends each
    // reader.
    enough_ = true;
    if (wake) wake();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::mutex mu_;
  std::deque<std::string> received_;
  std::vector<std::thread> threads_;
  std::atomic<bool> enough_ = false;
};

TEST_F(Bridge, OpenEventStreamsLeaveCommandsAnswered) {
  answer_echo();
  start();
  // Sixteen streams stay open through all the commands.
  StreamReaders readers(port_, token_, 16);
  ASSERT_TRUE(readers.all_saw(": connected\n\n"));
  // Each command on a connection of its own, as a browser's requests come.
  for (int i = 0; i < 20; ++i) {
    // Each command gets a fresh connection and a 5 s timeout, so a bridge held up by the streams
    // fails here.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    auto res = c.Post("/invoke/echo", {{"Authorization", "Bearer " + token_}},
                      R"({"n":)" + std::to_string(i) + "}", "application/json");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"n":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(window()["visible"], true);
  // The streams still carry events.
  ASSERT_TRUE(handle_->emit("tick", "1"));
  EXPECT_TRUE(readers.all_saw("event: tick\ndata: 1\n\n"));
  // The wake emits one last event so every reader returns.
  readers.stop([&] { handle_->emit("last", "null"); });
}

TEST_F(Bridge, AStreamThatStopsReadingIsCutOffWhileOneThatReadsGetsEverything) {
  start();
  // Asks for the stream and never reads it.
  RawConnection stalled(port_);
  ASSERT_TRUE(stalled.open());
  // This connection asks for the stream and never reads from it.
  ASSERT_TRUE(stalled.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token_ +
                           "\r\n\r\n"));
  std::atomic<std::size_t> received = 0;
  std::atomic<bool> enough = false;
  std::thread reader([&] {
    httplib::Client sse("127.0.0.1", port_);
    sse.set_read_timeout(30, 0);
    sse.Get("/events", {{"Authorization", "Bearer " + token_}}, [&](const char*, std::size_t n) {
      received += n;
      return !enough.load();
    });
  });
  // Checks every 1 ms, so the emitting loop follows the reading stream closely.
  auto reader_has = [&](std::size_t bytes) {
    return test::poll_until(
        10s, [&] { return received.load() >= bytes; }, 1ms);
  };
  // Counts the bytes the reading stream must have received by now, starting with the opening
  // comment.
  std::size_t sent = std::string_view(": connected\n\n").size();
  ASSERT_TRUE(reader_has(sent));
  // The stalled stream's answer has begun, so it is a stream the bridge holds.
  ASSERT_TRUE(stalled.wait_readable());

  // Twice the bound, and more than the system buffers, at the pace of the reading stream.
  const std::string payload(256 * 1024, 'x');
  const std::size_t frame = bridge::sse_frame("big", payload).size();
  // Emits twice the queue bound in 256 KiB frames, plus 32 frames. After each one it waits until
  // the reading stream has it, so only the stalled stream falls behind.
  for (std::size_t i = 0; i < 2 * bridge::EventHub::MAX_QUEUED_BYTES / frame + 32; ++i) {
    ASSERT_TRUE(handle_->emit("big", payload));
    sent += frame;
    ASSERT_TRUE(reader_has(sent)) << "the reading stream fell behind at event " << i;
  }
  // Long before a write's deadline would end it.
  EXPECT_TRUE(stalled.read_to_end(5s).has_value()) << "the stalled stream is still open";

  enough = true;
  handle_->emit("last", "null");
  reader.join();
}

TEST_F(Bridge, RepliesMadePerRequestAreNotCompressed) {
  builder_.make_command_handler = [](Shell&) -> CommandHandler {
    return [](CommandRequest req) {
      if (req.name != "big") return false;
      // Highly compressible, as a long download list is.
      req.reply(Json(std::vector<std::string>(20000, "https://example.test/files/report.bin")));
      return true;
    };
  };
  start();
  // Raw bodies and headers, so a compressed answer would show its Content-Encoding.
  client_->set_decompress(false);
  const httplib::Headers accept = {{"Accept-Encoding", "br, gzip, deflate"}};
  struct Case {
    std::string method, path;
    int status;
  };
  const Case cases[] = {
      {"POST", "/invoke/big", 200}, {"POST", "/invoke/none", 400}, {"GET", "/shell/window", 200}};
  for (const auto& c : cases) {
    auto res = c.method == "GET" ? client_->Get(c.path.c_str(), accept)
                                 : client_->Post(c.path.c_str(), accept, "{}", "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_FALSE(res->has_header("Content-Encoding")) << c.path;
    EXPECT_TRUE(json::parse_strict(res->body)) << c.path;
  }
  // The same reply, taken in full, still holds all 20000 entries.
  EXPECT_EQ(json::parse_strict(post("/invoke/big", "{}")->body).value().size(), 20000u);

  std::string head;
  std::optional<std::string> encoding;
  httplib::Client sse("127.0.0.1", port_);
  sse.set_decompress(false);
  // The header callback records the stream's Content-Encoding. The data callback keeps the first
  // chunk and returns false, which ends the read.
  sse.Get(
      "/events", {{"Authorization", "Bearer " + token_}, {"Accept-Encoding", "br, gzip"}},
      [&](const httplib::Response& r) {
        encoding = r.get_header_value("Content-Encoding");
        return true;
      },
      [&](const char* data, std::size_t n) {
        head.append(data, n);
        return false;
      });
  // get_header_value gives "" for a missing header, so the stream is not compressed.
  EXPECT_EQ(encoding, "");
  EXPECT_EQ(head, ": connected\n\n");
}

TEST_F(Bridge, WindowOperationsFromAnyThreadChangeTheWindow) {
  start();
  // The window starts visible, not minimized, focused and titled from the config.
  EXPECT_EQ(window(),
            (Json{{"visible", true}, {"minimized", false}, {"focused", true}, {"title", "Test Window"}}));
  EXPECT_EQ(handle_->version(), "9.8.7");

  auto flags = [&] {
    Json w = window();
    return std::vector<bool>{w["visible"].get<bool>(), w["minimized"].get<bool>(), w["focused"].get<bool>()};
  };
  // Minimizing through the route also takes the focus away.
  ASSERT_TRUE(post("/shell/minimize"));
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, false}));
  // A minimized window does not take the focus until it is restored.
  handle_->set_focus_main();
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, false}));
  handle_->hide_main();
  // Hiding keeps the minimized state, and showing gives it back unchanged.
  EXPECT_EQ(flags(), (std::vector<bool>{false, true, false}));
  handle_->show_main();
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, false}));
  handle_->unminimize_main();
  // Once restored, the focus request works.
  handle_->set_focus_main();
  EXPECT_EQ(flags(), (std::vector<bool>{true, false, true}));
}

TEST_F(Bridge, AVetoedCloseKeepsTheApplication) {
  std::atomic<int> events = 0;
  // Runs on the main loop for each close request. It vetoes the close and hides the window
  // instead.
  builder_.on_window_event = [&](Window& w, WindowEvent& e) {
    ++events;
    EXPECT_TRUE(w.shell().on_main_thread());
    EXPECT_EQ(e.kind(), WindowEventKind::CloseRequested);
    e.prevent_close();
    (void)w.hide();
  };
  start();
  auto res = post("/shell/close-request");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The request is answered 200, yet the window is only hidden.
  EXPECT_EQ(window()["visible"], false);
  // The page's own close button asks the same way.
  handle_->show_main();
  // /shell/close goes through the same handler, as the count of 2 shows.
  ASSERT_TRUE(post("/shell/close"));
  EXPECT_EQ(window()["visible"], false);
  EXPECT_EQ(events.load(), 2);
  // The shell is still running after both vetoes.
  EXPECT_NE(exit_.wait_for(0s), std::future_status::ready);
}

TEST_F(Bridge, AnAllowedCloseEndsTheLoopWithCodeZero) {
  std::vector<WindowEventKind> kinds;
  // Records each window event kind. The vector is read only after wait_exit has joined the thread.
  builder_.on_window_event = [&](Window&, WindowEvent& e) { kinds.push_back(e.kind()); };
  start();
  ASSERT_TRUE(post("/shell/close-request"));
  EXPECT_EQ(wait_exit(), 0);
  // A close that nobody vetoes is followed by Destroyed, and the loop ends with 0.
  EXPECT_EQ(kinds,
            (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
}

TEST_F(Bridge, ExitRequestGivesItsCodeAndDetachesTheHandle) {
  start();
  auto handle = handle_;
  // The code given to request_exit is run_shell's result.
  handle->request_exit(5);
  EXPECT_EQ(wait_exit(), 5);
  // After the exit the handle still exists but refuses its calls with false.
  EXPECT_FALSE(handle->emit("late", "null"));
  EXPECT_FALSE(handle->show_main());
}

TEST_F(Bridge, FailedSetupReportsItsOuterMessageAndWritesNoInfo) {
  builder_.setup = [](Shell&) -> Status {
    return fail(Error("Is a directory").context("write TVL settings"));
  };
  ::testing::internal::CaptureStderr();
  // Runs on the test's own thread, because a failed setup ends run_shell right away.
  auto code = run_shell(builder_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, SETUP_FAILED_EXIT_CODE);
  // Only the outermost context reaches stderr, after a fixed prefix.
  EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: write TVL settings\n");
  // A failed setup writes no info file.
  EXPECT_FALSE(std::filesystem::exists(info_path()));
}

TEST_F(Bridge, UnknownBackendOrBadPortCannotBuild) {
  env_.set("TVL_SHELL", "qt");
  EXPECT_FALSE(run_shell(builder_));
  env_.set("TVL_SHELL", "bridge");
  // Letters, a negative number, one past 65535 and trailing junk are each refused, and the error
  // names the variable.
  for (const char* port : {"abc", "-1", "65536", "80x"}) {
    env_.set("TVL_BRIDGE_PORT", port);
    auto code = run_shell(builder_);
    ASSERT_FALSE(code) << port;
    EXPECT_NE(code.error().full().find("TVL_BRIDGE_PORT"), std::string::npos);
  }
}

TEST_F(Bridge, TrayEventsReachTheirHandlers) {
  std::vector<std::string> seen;
  bool with_tray = false;
  // with_tray is read when setup runs, so one builder serves both starts.
  builder_.setup = [&](Shell& shell) -> Status {
    if (!with_tray) return {};
    TraySpec tray;
    tray.menu = {{"show", "Show"}, {"quit", "Quit"}};
    tray.on_click = [&](Shell& s) { seen.push_back(s.on_main_thread() ? "click" : "click off main"); };
    tray.on_menu = [&](Shell&, const std::string& id) { seen.push_back(id); };
    return shell.create_tray(std::move(tray));
  };
  start();
  // With no tray created, the tray routes answer 404.
  EXPECT_EQ(post("/shell/tray-click")->status, 404);
  handle_->request_exit(0);
  ASSERT_EQ(wait_exit(), 0);
  // Removing the old info file makes the second start wait for a fresh one instead of reading
  // stale values.
  std::filesystem::remove(info_path());

  with_tray = true;
  start();
  EXPECT_EQ(post("/shell/tray-click")->status, 200);
  EXPECT_EQ(post("/shell/tray-menu/quit")->status, 200);
  // "exit" is not one of the menu's ids, so it is a 404. Only the click and "quit" reach the
  // handlers.
  EXPECT_EQ(post("/shell/tray-menu/exit")->status, 404);
  EXPECT_EQ(seen, (std::vector<std::string>{"click", "quit"}));
}

TEST_F(Bridge, DialogsTakeQueuedAnswersElseTheBrowserAsks) {
  builder_.dialogs = true;
  start();
  // Queued answers are used in order: the path for the folder picker, then true for the message
  // dialog. An empty body is refused with 400.
  ASSERT_EQ(post("/shell/dialog-answers", R"("/home/u/Downloads")")->status, 200);
  ASSERT_EQ(post("/shell/dialog-answers", "true")->status, 200);
  EXPECT_EQ(post("/shell/dialog-answers", "")->status, 400);
  EXPECT_EQ(post("/shell/folder-picker")->body, R"("/home/u/Downloads")");
  EXPECT_EQ(post("/shell/message-dialog")->body, "true");
  // Nobody answered for the user: the page is to ask in its browser.
  EXPECT_EQ(post("/shell/folder-picker")->body, R"({"ask":"browser"})");
  EXPECT_EQ(post("/shell/message-dialog", R"({"title":"Delete downloaded file"})")->body,
            R"({"ask":"browser"})");
  // Facilities that were not added are not there.
  EXPECT_EQ(post("/shell/notification")->status, 404);
  EXPECT_EQ(post("/shell/frobnicate")->status, 404);
}

TEST_F(Bridge, ALaterStartIsHandedToTheRunningInstance) {
  std::mutex mu;
  std::vector<SecondInstance> seen;
  builder_.on_second_instance = [&](Shell& shell, SecondInstance other) {
    EXPECT_TRUE(shell.on_main_thread());
    std::lock_guard lock(mu);
    seen.push_back(std::move(other));
  };
  start();
  ASSERT_EQ(post("/shell/second-instance", R"({"args":["x","--background"],"cwd":"/w"})")->status, 200);
  // Hand-over arguments must be an object.
  EXPECT_EQ(post("/shell/second-instance", "[1]")->status, 400);

  // A second run of the same application ends at once with 0.
  ShellBuilder later = builder_;
  later.args = std::vector<std::string>{"app", "--later"};
  later.setup = [](Shell&) -> Status { return fail("a later start must not set up"); };
  EXPECT_EQ(run_shell(later), 0);

  // The hand-over is queued before the later start ends; a window request runs after it.
  window();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"x", "--background"}));
  EXPECT_EQ(seen[0].cwd, "/w");
  EXPECT_EQ(seen[1].args, (std::vector<std::string>{"app", "--later"}));
  // The later start hands over its own arguments and working directory.
  EXPECT_EQ(seen[1].cwd, std::filesystem::current_path().string());
}

// A body stored compressed, as the program embeds its assets.
class BridgeAssets : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    // Notifications are turned on, and the assets come from the embedded table with their brotli
    // bodies and the size each one has when decompressed.
    builder_.notifications = true;
    builder_.config.assets = [](std::string_view path) -> std::optional<Asset> {
      const EmbeddedAsset* found = find_embedded_asset(path);
      if (found == nullptr) return std::nullopt;
      return Asset{std::string(found->mime_type), std::string(found->brotli), true, found->size};
    };
  }
};

TEST_F(BridgeAssets, ServedCompressedOnlyToClientsThatTakeBrotli) {
  start();
  const EmbeddedAsset* index = find_embedded_asset("index.html");
  ASSERT_NE(index, nullptr);
  std::string plain = decompress(*index).value();
  client_->set_decompress(false);
  struct Case {
    std::string accept;
    bool brotli;
  };
  // Brotli goes only to clients that accept br or * with a nonzero q, with "br" matched in any
  // case. "br;q=0" refuses it even though gzip is accepted.
  const Case cases[] = {{"", false}, {"gzip, deflate", false}, {"gzip, br", true}, {"br;q=0, gzip", false},
                        {"*", true}, {"BR;q=0.5", true}};
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.accept.empty()) headers.emplace("Accept-Encoding", c.accept);
    auto res = client_->Get("/", headers);
    ASSERT_TRUE(res) << c.accept;
    EXPECT_EQ(res->status, 200);
    // The page is typed with its charset and must be revalidated on each load, and the configured
    // policy gains frame-ancestors 'none'.
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
    if (c.brotli) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "br") << c.accept;
      EXPECT_EQ(brotli_decompress(res->body, index->size).value(), plain) << c.accept;
    } else {
      EXPECT_FALSE(res->has_header("Content-Encoding")) << c.accept;
      EXPECT_EQ(res->body, plain) << c.accept;
    }
  }
  // Every other embedded file under its own path, with its type; no page headers.
  for (const auto& asset : embedded_assets()) {
    if (asset.path == "index.html") continue;
    auto res = client_->Get("/" + std::string(asset.path));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << asset.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), asset.mime_type);
    EXPECT_EQ(res->body, decompress(asset).value());
  }
  EXPECT_EQ(client_->Get("/assets/none.js")->status, 404);
  // A path that climbs out of the root finds no file.
  EXPECT_EQ(client_->Get("/../index.html")->status, 404);
  // HEAD tells the length the body would have, in either form, and sends none.
  const std::pair<std::string, std::size_t> heads[] = {{"gzip", plain.size()}, {"br", index->brotli.size()}};
  for (const auto& [accept, size] : heads) {
    auto res = client_->Head("/", {{"Accept-Encoding", accept}});
    ASSERT_TRUE(res) << accept;
    EXPECT_EQ(res->status, 200) << accept;
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(size)) << accept;
    EXPECT_EQ(res->body, "") << accept;
  }
}

TEST_F(BridgeAssets, ThePageAndItsFilesArePublicHoldNoSecretAndCannotBeFramed) {
  start();
  httplib::Client bare("127.0.0.1", port_);
  for (const auto& asset : embedded_assets()) {
    const std::string path = asset.path == "index.html" ? "/" : "/" + std::string(asset.path);
    auto res = bare.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << path;
    // The token shows up in no header value and no body of any public file.
    for (const auto& [name, value] : res->headers) EXPECT_EQ(value.find(token_), std::string::npos) << name;
    EXPECT_EQ(res->body.find(token_), std::string::npos) << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
  }
  auto page = bare.Get("/");
  // The page also forbids framing by header and sends no referrer.
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
}

// What the bridge cannot do itself it leaves to the page's browser, and never answers as done.
TEST_F(BridgeAssets, FacilitiesOfThePageAnswerWhatTheBridgeDoesOrLeaveItToTheBrowser) {
  start();
  struct Case {
    std::string facility, body;
    int status;
    Json answer;
  };
  // app-version is answered by the bridge itself. The clipboard text must be a string, and is then
  // left to the browser, as are notifications and dragging. A malformed body is refused even for
  // minimize.
  const Case cases[] = {
      {"app-version", "{}", 200, "9.8.7"},
      {"clipboard", R"({"text":"https://example.test/a"})", 200, Json{{"ask", "browser"}}},
      {"clipboard", R"({"text":1})", 400, nullptr},
      {"clipboard", "{}", 400, nullptr},
      {"notification-permission", R"({"request":true})", 200, Json{{"ask", "browser"}}},
      {"notification", R"({"title":"t","body":"b"})", 200, Json{{"ask", "browser"}}},
      {"start-drag", "{}", 200, Json{{"ask", "browser"}}},
      {"minimize", "{bad", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto res = post("/shell/" + c.facility, c.body);
    ASSERT_TRUE(res) << c.facility;
    EXPECT_EQ(res->status, c.status) << c.facility << " " << c.body;
    Json body = json::parse_strict(res->body).value();
    if (c.status == 200) {
      EXPECT_EQ(body, c.answer) << c.facility;
    } else {
      EXPECT_TRUE(body.contains("error")) << c.facility;
    }
  }
  // Dragging leaves the window as it is.
  EXPECT_EQ(window()["minimized"], false);
}

TEST(AcceptEncoding, BrotliOnlyWhenNotRefused) {
  // q values of 0 and 0.000 refuse, and 0.001 accepts. "*;q=0" refuses everything, and an explicit
  // "br;q=0" wins over *. "brotli" is not br. "gzip;q=0, *" still accepts br through *.
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},          {"br", true},          {"gzip, deflate, br", true}, {" br ;q=1", true},
      {"br;q=0", false},    {"br;q=0.000", false}, {"br;q=0.001", true},        {"*;q=0", false},
      {"*, br;q=0", false}, {"brotli", false},     {"gzip;q=0, *", true}};
  for (const auto& [header, expected] : cases) EXPECT_EQ(bridge::accepts_brotli(header), expected) << header;
}

// The gate on heads no ordinary client sends: a token in the wrong place, or in a near spelling.
TEST(BridgeGate, RefusesWhatDoesNotShowTheTokenWhereItBelongs) {
  const std::string token(64, 'f');
  const std::string host = "127.0.0.1:8080";
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> query, headers;
    std::optional<int> refused;
    bool proven;
  };
  // refusal gives a status, or none when the head may go on. The query token counts only for GET
  // /events, and only the exact "Bearer " with one space and no trailing space is taken. A missing
  // Host is 421, "/shell" needs the token while "/shellfish" is a page path, and a body type with
  // spaces and parameters still counts as JSON.
  const Case cases[] = {
      {"GET", "/", {}, {{"Host", host}}, std::nullopt, false},
      {"HEAD", "/assets/app.js", {}, {{"host", host}}, std::nullopt, false},
      {"GET", "/", {}, {}, 421, false},
      {"GET", "/events", {{"token", token}}, {{"Host", host}}, std::nullopt, true},
      {"HEAD", "/events", {{"token", token}}, {{"Host", host}}, 401, false},
      {"GET", "/events/x", {{"token", token}}, {{"Host", host}}, 401, false},
      {"GET", "/shell/window", {}, {{"Host", host}, {"Authorization", "bearer " + token}}, 401, false},
      {"GET", "/shell/window", {}, {{"Host", host}, {"Authorization", "Bearer  " + token}}, 401, false},
      {"GET", "/shell/window", {}, {{"Host", host}, {"Authorization", "Bearer " + token + " "}}, 401, false},
      {"GET", "/shell", {}, {{"Host", host}}, 401, false},
      {"GET", "/shellfish", {}, {{"Host", host}}, std::nullopt, false},
      {"PUT", "/", {}, {{"Host", host}}, 401, false},
      {"DELETE", "/", {}, {{"Host", host}, {"Authorization", "Bearer " + token}}, std::nullopt, true},
      {"POST", "/invoke/x", {}, {{"Host", host}, {"Authorization", "Bearer " + token}}, 415, true},
      {"POST",
       "/invoke/x",
       {},
       {{"Host", host}, {"Authorization", "Bearer " + token}, {"Content-Type", " application/json ; x=1"}},
       std::nullopt,
       true},
      {"POST",
       "/invoke/x",
       {},
       {{"Host", host}, {"Authorization", "Bearer " + token}, {"Sec-Fetch-Site", "Same-Site"}},
       403,
       true},
  };
  for (const auto& c : cases) {
    bridge::Request head;
    head.method = c.method;
    head.path = c.path;
    head.query = c.query;
    head.headers = c.headers;
    // 8080 is the port the Host header must name.
    auto refused = bridge::refusal(head, 8080, token);
    std::string context = c.method + " " + c.path;
    for (const auto& [name, value] : c.headers) context += " " + name + ": " + value;
    EXPECT_EQ(refused ? std::optional<int>(refused->status) : std::nullopt, c.refused) << context;
    // shows_token is checked apart from refusal: a head can show the token and still be refused,
    // as the 415 and 403 rows are.
    EXPECT_EQ(bridge::shows_token(head, token), c.proven) << context;
  }
}

TEST(BridgeRoutes, PlainSegmentsPickTheRoute) {
  using bridge::RouteKind;
  struct Case {
    std::string method, path;
    std::optional<RouteKind> kind;
    std::string name;
  };
  // Routes are matched on exact, case-sensitive segments. A trailing space stays in the command
  // name, and absolute-form or "*" targets match nothing. POST /shell/window is a facility named
  // "window", while GET and HEAD reach the window route. "/shell/tray-menu" without a name is a
  // facility, but with an empty name it is nothing.
  const Case cases[] = {
      {"GET", "/", RouteKind::page_file, ""},
      {"HEAD", "/assets/app.js", RouteKind::page_file, ""},
      // No page file lies where the routes that need the token are.
      {"GET", "/invoke/list_downloads", std::nullopt, ""},
      {"GET", "/events/x", std::nullopt, ""},
      {"GET", "/shellfish", RouteKind::page_file, ""},
      {"GET", "*", std::nullopt, ""},
      {"GET", "http://127.0.0.1/", std::nullopt, ""},
      {"GET", "/events", RouteKind::events, ""},
      {"HEAD", "/shell/window", RouteKind::window, ""},
      {"POST", "/invoke/list_downloads", RouteKind::invoke, "list_downloads"},
      {"POST", "/invoke/echo ", RouteKind::invoke, "echo "},
      {"POST", "/invoke/", std::nullopt, ""},
      {"POST", "/invoke/a/b", std::nullopt, ""},
      {"POST", "/invoke", std::nullopt, ""},
      {"POST", "/shell/close-request", RouteKind::close_request, ""},
      {"POST", "/shell/tray-click", RouteKind::tray_click, ""},
      {"POST", "/shell/tray-menu/pause_all", RouteKind::tray_menu, "pause_all"},
      {"POST", "/shell/tray-menu/", std::nullopt, ""},
      {"POST", "/shell/tray-menu", RouteKind::facility, "tray-menu"},
      {"POST", "/shell/second-instance", RouteKind::second_instance, ""},
      {"POST", "/shell/dialog-answers", RouteKind::dialog_answers, ""},
      {"POST", "/shell/folder-picker", RouteKind::facility, "folder-picker"},
      {"POST", "/shell/Minimize", std::nullopt, ""},
      {"POST", "/shell/window", RouteKind::facility, "window"},
      {"POST", "/shell/", std::nullopt, ""},
      {"POST", "/", std::nullopt, ""},
      {"PUT", "/invoke/echo", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto route = bridge::match_route(c.method, c.path);
    EXPECT_EQ(route ? std::optional<RouteKind>(route->kind) : std::nullopt, c.kind)
        << c.method << " " << c.path;
    // The name is checked only for rows that expect a route.
    if (route && c.kind) {
      EXPECT_EQ(route->name, c.name) << c.method << " " << c.path;
    }
  }
}

// The gate reads the route table: a request that reaches any route but the page's files shows the
// token first.
TEST(BridgeRoutes, EveryRouteButThePageFilesNeedsTheToken) {
  const std::string token(64, 'a');
  std::set<bridge::RouteKind> seen;
  for (const auto& route : bridge::route_table()) {
    std::string path(route.path);
    // Routes that take a segment or facility name get one appended, and the page path gets
    // index.html, so each table entry yields a path it must match.
    if (route.name == bridge::RouteName::segment || route.name == bridge::RouteName::facility)
      path += "some-name";
    if (route.name == bridge::RouteName::page_path) path += "index.html";
    const bool page = route.kind == bridge::RouteKind::page_file;
    EXPECT_EQ(route.needs_token, !page) << path;
    const auto matched = bridge::match_route(route.method, path);
    ASSERT_TRUE(matched) << path;
    EXPECT_EQ(matched->kind, route.kind) << path;
    seen.insert(route.kind);

    bridge::Request head;
    head.method = std::string(route.method);
    head.path = path;
    // The body type is set so that POST routes are judged on the token alone.
    head.headers = {{"Host", "127.0.0.1:8080"}, {"Content-Type", "application/json"}};
    const auto bare = bridge::refusal(head, 8080, token);
    // Without Authorization only page files pass. With the header every route passes.
    EXPECT_EQ(bare ? std::optional<int>(bare->status) : std::nullopt,
              page ? std::nullopt : std::optional<int>(401))
        << route.method << " " << path;
    head.headers.emplace_back("Authorization", "Bearer " + token);
    EXPECT_EQ(bridge::refusal(head, 8080, token), std::nullopt) << route.method << " " << path;
  }
  // Every kind of route is in the table.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(bridge::RouteKind::facility) + 1);
}

// Each file is looked up once and decompressed at most once, whoever asks how often.
TEST(BridgePageFiles, LookedUpAndDecompressedOnce) {
  const EmbeddedAsset& first = embedded_assets().front();
  int lookups = 0;
  bridge::PageFiles files([&](std::string_view path) -> std::optional<Asset> {
    ++lookups;
    const EmbeddedAsset* found = find_embedded_asset(path);
    if (found == nullptr) return std::nullopt;
    return Asset{std::string(found->mime_type), std::string(found->brotli), true, found->size};
  });
  auto* file = files.find(first.path);
  ASSERT_NE(file, nullptr);
  // Nothing is decompressed until the first plain() call.
  EXPECT_EQ(file->plain, nullptr);
  auto plain = bridge::PageFiles::plain(*file).value();
  EXPECT_EQ(*plain, decompress(first).value());
  for (int i = 0; i < 3; ++i) {
    auto* again = files.find(first.path);
    // Later finds return the same entry and the same decompressed buffer.
    ASSERT_EQ(again, file);
    EXPECT_EQ(bridge::PageFiles::plain(*again).value(), plain);
  }
  EXPECT_EQ(files.find("none.js"), nullptr);
  // Two lookups: one for the first path, whatever the repeats, and one for the missing file.
  EXPECT_EQ(lookups, 2);

  // A stored body that does not decompress to its size is an error, not a body.
  bridge::PageFiles broken([](std::string_view) -> std::optional<Asset> {
    // Claims 100 plain bytes for a body that is not brotli.
    return Asset{"text/plain", "not brotli", true, 100};
  });
  EXPECT_FALSE(bridge::PageFiles::plain(*broken.find("x")));
}

TEST(StateRegistry, HoldsOneValuePerType) {
  StateRegistry registry;
  EXPECT_EQ(registry.get<int>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<int>(1)));
  // A second value of a type already held is refused, and the first is kept.
  EXPECT_FALSE(registry.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(registry.manage(std::make_shared<std::string>("s")));
  EXPECT_EQ(*registry.get<int>(), 1);
  EXPECT_EQ(*registry.get<std::string>(), "s");
  EXPECT_EQ(registry.get<double>(), nullptr);
}

TEST(BridgeHost, OnlyItsOwnNamesWithThePortOrWithoutTheDefaultOne) {
  struct Case {
    std::string host;
    int port;
    bool ok;
  };
  // The port is required unless it is 80, where it may be left out. "localhost" matches in any
  // case, and an empty port after the colon or an empty host is refused.
  const Case cases[] = {
      {"127.0.0.1:8080", 8080, true}, {"localhost:8080", 8080, true}, {"LOCALHOST:8080", 8080, true},
      {"127.0.0.1", 8080, false},     {"127.0.0.1:80", 8080, false},  {"127.0.0.1", 80, true},
      {"localhost", 80, true},        {"127.0.0.1:80", 80, true},     {"127.0.0.1:8080", 80, false},
      {"evil.example", 80, false},    {"127.0.0.1:", 80, false},      {"", 80, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_host_matches(c.host, c.port), c.ok) << c.host << " " << c.port;
}

TEST(Secrets, CompareWholeValues) {
  EXPECT_TRUE(secrets_equal("abc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abd"));
  // Values of different lengths are unequal, even when one is a prefix of the other.
  EXPECT_FALSE(secrets_equal("abc", "abcd"));
  EXPECT_FALSE(secrets_equal("", "a"));
  auto a = random_hex_token(32), b = random_hex_token(32);
  ASSERT_TRUE(a && b);
  // Two fresh tokens differ.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tvl::platform
