#include "platform/bridge_shell.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/shell_backend.hpp"
#include "platform/shell_loop.hpp"

namespace tvl::platform {

Result<std::string> random_hex_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return fail("random source unavailable");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0f];
  }
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // The length of the token is no secret; its bytes are.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<int> bridge_port_from_env() {
  const char* text = std::getenv("TVL_BRIDGE_PORT");
  if (text == nullptr || *text == '\0') return 0;
  std::string_view s(text);
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port < 0 || port > 65535) {
    return fail("invalid TVL_BRIDGE_PORT `" + std::string(s) + "`");
  }
  return port;
}

bool bridge_host_matches(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (text::ascii_iequals(host, std::string(name) + suffix)) return true;
    // Browsers leave out the scheme's default port.
    if (port == 80 && text::ascii_iequals(host, name)) return true;
  }
  return false;
}

bool accepts_brotli(std::string_view accept_encoding) {
  // An explicit "br" decides; else a wildcard does.
  std::optional<bool> br, any;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = text::trim_blanks(item.substr(0, semi));
    bool is_br = text::ascii_iequals(coding, "br");
    if (!is_br && coding != "*") continue;
    // "q=0" (also "q=0.0", "q=0.000") refuses the coding; any other weight accepts it.
    bool accepted = true;
    if (semi != std::string_view::npos) {
      std::string_view param = text::trim_blanks(item.substr(semi + 1));
      if (param.starts_with("q=") || param.starts_with("Q=")) {
        std::string_view q = param.substr(2);
        accepted = !(!q.empty() && q.front() == '0' && q.find_first_not_of("0.") == std::string_view::npos);
      }
    }
    (is_br ? br : any) = accepted;
  }
  return br.value_or(any.value_or(false));
}

namespace detail {

BridgeLimits& bridge_limits() {
  static BridgeLimits limits;
  return limits;
}

namespace {

using json::Json;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr std::size_t MAX_QUEUED_EVENTS = 10000;
constexpr auto KEEPALIVE_EVERY = 15s;
// Far more than any number of pages would open, and far fewer than the request threads.
constexpr std::size_t MAX_EVENT_STREAMS = 256;
// The request line and all header lines together.
constexpr std::uint32_t MAX_HEAD = 64 * 1024;
constexpr std::uint64_t MAX_BODY = 16 * 1024 * 1024;
// A body or a reply may take the head's deadline plus its size at this rate; loopback runs far
// faster.
constexpr std::uint64_t MIN_BYTES_PER_SECOND = 1024 * 1024;
// What a client that sends nothing more may hold of an event stream's writer.
constexpr auto STREAM_WRITE_DEADLINE = 30s;
// How long a stopping server lets the last replies go out.
constexpr auto STOP_GRACE = 2s;

std::chrono::milliseconds size_deadline(std::uint64_t bytes) {
  return bridge_limits().head_deadline + std::chrono::milliseconds(bytes * 1000 / MIN_BYTES_PER_SECOND);
}

class BridgeShell;

// The threads that run requests which showed the token. A command waits on the main loop, so
// each runs on a thread of its own: a thread is added whenever none is free (up to a limit far
// above any real use), and threads left idle for a while end again. Reading requests takes no
// thread: the server's event loop does that.
class RequestThreads {
 public:
  static constexpr std::size_t MAX_THREADS = 1024;
  static constexpr std::size_t KEPT_IDLE = 8;
  static constexpr auto IDLE_END = 30s;

  void enqueue(std::function<void()> fn) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu_);
      finished = take_ended();
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && threads_.size() < MAX_THREADS) {
        try {
          std::thread t([this] { work(); });
          auto id = t.get_id();
          threads_.emplace(id, std::move(t));
        } catch (const std::system_error&) {
          // Out of threads for now: the job waits for one of those running to come free.
        }
      }
      cv_.notify_one();
    }
    for (auto& t : finished) t.join();
  }

  // Runs what was queued, then ends every thread.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, t] : threads_) threads.push_back(std::move(t));
        threads_.clear();
        ended_.clear();
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woken = cv_.wait_for(lock, IDLE_END, [this] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (!jobs_.empty()) {
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
        continue;
      }
      if (shutdown_ || (!woken && threads_.size() - ended_.size() > KEPT_IDLE)) {
        // Joined by the next caller; this thread touches nothing of the queue after this.
        ended_.push_back(std::this_thread::get_id());
        return;
      }
    }
  }

  // Under mu_: the threads that have ended, to be joined once the lock is let go.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> ended;
    for (auto id : ended_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
    return ended;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

struct CaseLess {
  bool operator()(std::string_view a, std::string_view b) const {
    return std::ranges::lexicographical_compare(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
  }
};

// %XX decoded; `plus` also turns '+' into a space, as in a query. A broken escape stays as it is.
std::string percent_decode(std::string_view s, bool plus) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// A request as the routes see it: the path decoded, the query split, and the header names in any
// case.
struct HttpRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string, CaseLess> headers;
  std::multimap<std::string, std::string> params;
  std::string body;
  std::vector<std::string> matches;

  bool has_header(std::string_view name) const { return headers.find(std::string(name)) != headers.end(); }
  std::string get_header_value(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_param(const std::string& name) const { return params.contains(name); }
  std::string get_param_value(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

HttpRequest request_from(const http::request_parser<http::string_body>::value_type& msg) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  std::string_view target(msg.target().data(), msg.target().size());
  std::size_t q = target.find('?');
  req.path = percent_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (item.empty()) continue;
      std::size_t eq = item.find('=');
      req.params.emplace(
          percent_decode(item.substr(0, eq), true),
          eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1), true));
    }
  }
  for (const auto& field : msg) {
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  return req;
}

struct Subscriber;

// A reply as a route makes it. An event stream's reply carries its subscription instead of a body.
struct HttpResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<Subscriber> stream;

  bool has_header(std::string_view name) const {
    return std::ranges::any_of(headers, [&](const auto& h) { return text::ascii_iequals(h.first, name); });
  }
  // Replaces any earlier value of the header.
  void set_header(std::string name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return text::ascii_iequals(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
  }
};

// The simulated window: the flags change as a real window's would.
class BridgeWindow final : public Window {
 public:
  BridgeWindow(Shell& shell, const WindowConfig& config)
      : shell_(shell),
        label_(config.label),
        title_(config.title),
        visible_(config.visible),
        focused_(config.visible && config.focused),
        maximized_(config.maximized) {}

  const std::string& label() const override { return label_; }
  Shell& shell() override { return shell_; }
  Status unminimize() override {
    minimized_ = false;
    return {};
  }
  Status minimize() override {
    minimized_ = true;
    focused_ = false;
    return {};
  }
  Status show() override {
    visible_ = true;
    return {};
  }
  Status hide() override {
    visible_ = false;
    focused_ = false;
    return {};
  }
  Status set_focus() override {
    // Only a window on the screen can take the keyboard.
    if (visible_ && !minimized_) focused_ = true;
    return {};
  }
  Status toggle_maximize() override {
    maximized_ = !maximized_;
    return {};
  }
  Status set_icon(const Icon& icon) override {
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return fail("invalid icon: size does not match its pixels");
    }
    icon_ = icon;
    return {};
  }

  Json state() const {
    return Json{{"visible", visible_}, {"minimized", minimized_}, {"focused", focused_}, {"title", title_}};
  }

 private:
  Shell& shell_;
  std::string label_;
  std::string title_;
  bool visible_;
  bool focused_;
  bool minimized_ = false;
  bool maximized_;
  Icon icon_;
};

// One reader of /events. The server's loop writes what is queued whenever `wake` is called.
struct Subscriber {
  std::mutex mu;
  std::deque<std::string> queue;
  bool closed = false;
  std::function<void()> wake;

  // Under mu.
  void notify() {
    if (wake) wake();
  }
};

// A command's answer as it goes out: the status and the JSON text of the body.
struct Reply {
  int status = 200;
  std::string body;
};

void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::string error_body(const std::string& text) {
  return json::dump_compact(Json{{"error", text}});
}

// Replies from this length on (a long history's list is tens of megabytes) leave the heap with
// free pages that the allocator would keep for good.
constexpr std::size_t LARGE_REPLY_BYTES = std::size_t{1} << 20;

// Where a command's answer arrives, from whichever thread gives it. The answer is written out by
// the thread that gives it, so the waiting request gets only the text, and the value is freed there
// while the request already sends.
class ReplySlot {
 public:
  void set(Result<Answer> value) {
    {
      std::lock_guard lock(mu_);
      if (reply_) return;  // only the first answer counts
    }
    Reply reply =
        value ? Reply{200, take_answer_text(*value)} : Reply{400, error_body(value.error().outer())};
    const bool large = reply.body.size() >= LARGE_REPLY_BYTES;
    {
      std::lock_guard lock(mu_);
      if (reply_) return;
      reply_ = std::move(reply);
    }
    cv_.notify_all();
    if (large && value) {
      // While the text goes out. The text itself, once sent, is given back when it was a mapping
      // of its own (past the allocator's threshold, at most 32 MiB), else kept for the next reply.
      *value = Json();
      give_back_free_memory();
    }
  }
  // Waits in short steps so that a stopping server is not held up.
  std::optional<Reply> wait(const std::atomic<bool>& stopping) {
    std::unique_lock lock(mu_);
    while (!reply_) {
      if (stopping.load()) return std::nullopt;
      cv_.wait_for(lock, 100ms);
    }
    return std::move(reply_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
};

// Held by the reply function: when its last copy goes without an answer, the caller still gets one.
struct ReplyGuard {
  std::shared_ptr<ReplySlot> slot;
  ~ReplyGuard() { slot->set(fail("command ended without a reply")); }
};

// Replies go out as they are: compressing them costs far more than sending them over loopback.
void send_text(HttpResponse& res, int status, std::string body) {
  res.status = status;
  // Moved in: a long list is megabytes.
  res.body = std::move(body);
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

void send_json(HttpResponse& res, int status, const Json& body) {
  send_text(res, status, json::dump_compact(body));
}

void send_error(HttpResponse& res, int status, const std::string& text) {
  send_text(res, status, error_body(text));
}

// Event names reach the page inside the event stream's framing, so they must not break it.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == ':' || c == '/')) return false;
  }
  return true;
}

std::string sse_frame(std::string_view event, std::string_view payload) {
  std::string frame = "event: ";
  frame += event;
  frame += '\n';
  // Each line of the payload goes in a data line of its own; a reader joins them again.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = payload.find_first_of("\r\n", start);
    frame += "data: ";
    frame += payload.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    frame += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (payload[end] == '\r' && start < payload.size() && payload[start] == '\n') ++start;
  }
  frame += '\n';
  return frame;
}

// The media type of a Content-Type value, without its parameters and blanks.
std::string_view media_type(std::string_view content_type) {
  return text::trim_blanks(content_type.substr(0, content_type.find(';')));
}

// The routes that act or read state; everything else is the page and its files, which hold no secret.
bool guarded_path(std::string_view path) {
  for (std::string_view prefix : {"/invoke", "/shell", "/events"}) {
    if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) return true;
  }
  return false;
}

Status write_private_file(const std::string& path, const std::string& text) {
  // Written under a temporary name and renamed, so a reader never sees half of it. The temporary
  // file must be new: whatever stands at a name (a link planted to a file of the user's, or what
  // a start that was killed left) is left alone, and a fresh random name is taken instead.
  std::string tmp;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    TVL_TRY_ASSIGN(std::string suffix, random_hex_token(8));
    tmp = path + "." + suffix + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = errno;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0)
    return fail(Error(std::error_code(err, std::generic_category()).message()).context("create " + tmp));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail(std::error_code(err, std::generic_category()).message());
  }
  return {};
}

// The routes, tried in the order they were added; a GET route also answers HEAD.
class Routes {
 public:
  using Handler = std::function<void(HttpRequest&, HttpResponse&)>;
  void get(const char* pattern, Handler fn) {
    routes_.push_back({"GET", std::regex(pattern), std::move(fn)});
  }
  void post(const char* pattern, Handler fn) {
    routes_.push_back({"POST", std::regex(pattern), std::move(fn)});
  }

  // False when no route takes the request.
  bool dispatch(HttpRequest& req, HttpResponse& res) const {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const auto& route : routes_) {
      if (route.method != method) continue;
      std::smatch m;
      if (!std::regex_match(req.path, m, route.pattern)) continue;
      req.matches.assign(m.begin(), m.end());
      route.fn(req, res);
      return true;
    }
    return false;
  }

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler fn;
  };
  std::vector<Route> routes_;
};

// What the connections ask of the shell.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  // Why a request is refused, as a status and a text; none when it may go on. From its head only.
  virtual std::optional<std::pair<int, std::string>> refusal(const HttpRequest& req) const = 0;
  // Whether the request showed the token (it then runs on a request thread).
  virtual bool authorized(const HttpRequest& req) const = 0;
  virtual void handle(HttpRequest& req, HttpResponse& res) = 0;
  virtual void drop_stream(const std::shared_ptr<Subscriber>& sub) = 0;
};

class Server;

// One connection, served on the event loop's thread only. Each request's head has a deadline and
// a size limit; its body a deadline that follows its size. Until a head has arrived, the
// connection counts as one that has not shown the token.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket);
  ~Connection();

  void start() { read_head(); }
  // Ends the connection at once (the oldest unproven one makes room, or the server stops).
  void drop() {
    leave_unproven();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void read_head();
  void on_head(beast::error_code ec);
  void read_body(HttpRequest req);
  void on_body(beast::error_code ec, HttpRequest req);
  void run(HttpRequest req);
  void write(HttpResponse res);
  void refuse(int status, const std::string& text);
  void linger();
  void start_stream(std::shared_ptr<Subscriber> sub);
  void flush_stream();
  void arm_keepalive();
  void end_stream();
  void enter_unproven();
  void leave_unproven();

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{MAX_HEAD + 16 * 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> out_;
  bool head_only_ = false;
  bool proven_ = false;
  bool keep_alive_ = false;
  // Its place among the connections that have not shown the token, while it is one of them.
  std::optional<std::list<Connection*>::iterator> unproven_pos_;
  // The event stream, when this connection carries one.
  std::shared_ptr<Subscriber> sub_;
  std::string wire_;
  bool stream_header_sent_ = false;
  bool writing_ = false;
  bool last_sent_ = false;
  std::optional<net::steady_timer> keepalive_;
  std::chrono::steady_clock::time_point last_write_;
  std::uint64_t drained_ = 0;
};

// The listening socket and its connections on one event-loop thread, and the request threads.
class Server {
 public:
  explicit Server(RequestSink& sink) : sink_(sink) {}

  Result<int> bind(int port) {
    beast::error_code ec;
    tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    return static_cast<int>(acceptor_.local_endpoint().port());
  }

  void start() {
    accept();
    work_.emplace(net::make_work_guard(ioc_));
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Lets the replies under way go out, then ends every connection.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    net::post(ioc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      while (!unproven_.empty()) unproven_.front()->drop();
    });
    threads_.shutdown();
    // Replies the request threads gave are posted by now; the loop writes them, then stops. Until
    // here the loop must not run out of work: with the acceptor closed and every connection
    // waiting for its thread, it would return and leave those replies unwritten.
    work_.reset();
    net::steady_timer grace(ioc_, STOP_GRACE);
    grace.async_wait([this](beast::error_code) { ioc_.stop(); });
    net::post(ioc_, [this, &grace] {
      grace_ = &grace;
      if (live_ == 0) grace.cancel();
    });
    thread_.join();
    grace_ = nullptr;
  }

  bool stopping() const { return stopping_; }
  RequestSink& sink() { return sink_; }
  RequestThreads& threads() { return threads_; }
  net::io_context& ioc() { return ioc_; }

  // Loop thread only.
  // Oldest first.
  std::list<Connection*>::iterator add_unproven(Connection* c) {
    unproven_.push_back(c);
    return std::prev(unproven_.end());
  }
  void remove_unproven(std::list<Connection*>::iterator it) { unproven_.erase(it); }
  void opened() { ++live_; }
  void closed() {
    if (--live_ == 0 && grace_ != nullptr) grace_->cancel();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors: the oldest connection that has not shown the token makes room,
        // and accepting goes on shortly.
        if (!unproven_.empty()) unproven_.front()->drop();
        retry_.expires_after(10ms);
        retry_.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      if (unproven_.size() >= bridge_limits().unproven_connections) unproven_.front()->drop();
      std::make_shared<Connection>(*this, std::move(socket))->start();
      accept();
    });
  }

  RequestSink& sink_;
  std::atomic<bool> stopping_ = false;
  // Declared before the loop: connections still held by its handlers leave these as it goes.
  std::list<Connection*> unproven_;
  std::atomic<std::size_t> live_ = 0;
  net::steady_timer* grace_ = nullptr;
  RequestThreads threads_;
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  net::steady_timer retry_{ioc_};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread thread_;
};

Connection::Connection(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
  server_.opened();
}

Connection::~Connection() {
  leave_unproven();
  if (sub_) server_.sink().drop_stream(sub_);
  server_.closed();
}

// Its place goes to the back: the oldest is what has waited longest since its last request began.
void Connection::enter_unproven() {
  leave_unproven();
  unproven_pos_ = server_.add_unproven(this);
}

void Connection::leave_unproven() {
  if (!unproven_pos_) return;
  server_.remove_unproven(*unproven_pos_);
  unproven_pos_.reset();
}

void Connection::read_head() {
  if (server_.stopping()) return drop();
  parser_.emplace();
  parser_->header_limit(MAX_HEAD);
  parser_->body_limit(MAX_BODY);
  enter_unproven();
  stream_.expires_after(bridge_limits().head_deadline);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

// Errors of the connection itself, after which nothing can be answered.
bool connection_gone(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec.category() == net::error::get_system_category() ||
         ec.category() == net::error::get_misc_category();
}

void Connection::on_head(beast::error_code ec) {
  if (ec == http::error::header_limit) return refuse(431, "the request head is larger than 64 KiB");
  // A Content-Length beyond the limit is refused with the head.
  if (ec == http::error::body_limit) return refuse(413, "the body is larger than 16 MiB");
  if (ec && connection_gone(ec)) return drop();
  if (ec) return refuse(400, "malformed request: " + ec.message());
  HttpRequest req = request_from(parser_->get());
  // Nothing of a refused request goes further: its body is never read as a request.
  if (auto refused = server_.sink().refusal(req)) return refuse(refused->first, refused->second);
  // A request without the token stays among those that may be closed to make room, also while
  // its body comes and its answer goes.
  proven_ = server_.sink().authorized(req);
  if (proven_) leave_unproven();
  head_only_ = req.method == "HEAD";
  keep_alive_ = parser_->get().keep_alive();
  if (parser_->is_done()) return run(std::move(req));
  if (text::ascii_iequals(text::trim_blanks(req.get_header_value("Expect")), "100-continue")) {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(bridge_limits().head_deadline);
    return net::async_write(
        stream_, net::buffer(CONTINUE.data(), CONTINUE.size()),
        [self = shared_from_this(), req = std::move(req)](beast::error_code e, std::size_t) mutable {
          if (e) return self->drop();
          self->read_body(std::move(req));
        });
  }
  read_body(std::move(req));
}

void Connection::read_body(HttpRequest req) {
  auto length = parser_->content_length();
  stream_.expires_after(size_deadline(length ? *length : MAX_BODY));
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this(), req = std::move(req)](
                       beast::error_code ec, std::size_t) mutable { self->on_body(ec, std::move(req)); });
}

void Connection::on_body(beast::error_code ec, HttpRequest req) {
  if (ec == http::error::body_limit) return refuse(413, "the body is larger than 16 MiB");
  if (ec && connection_gone(ec)) return drop();
  if (ec) return refuse(400, "malformed request body: " + ec.message());
  req.body = std::move(parser_->get().body());
  run(std::move(req));
}

void Connection::run(HttpRequest req) {
  parser_.reset();
  stream_.expires_never();
  if (!proven_) {
    // The page and its files: quick, and no client without the token may hold a thread.
    HttpResponse res;
    server_.sink().handle(req, res);
    return write(std::move(res));
  }
  server_.threads().enqueue([self = shared_from_this(), req = std::move(req)]() mutable {
    HttpResponse res;
    self->server_.sink().handle(req, res);
    // The connection goes with the reply, so that it ends on the loop's thread.
    net::io_context& ioc = self->server_.ioc();
    net::post(ioc, [self = std::move(self), res = std::move(res)]() mutable { self->write(std::move(res)); });
  });
}

void Connection::write(HttpResponse res) {
  if (res.stream) return start_stream(std::move(res.stream));
  out_.emplace(static_cast<http::status>(res.status), 11);
  for (auto& [name, value] : res.headers) out_->insert(name, value);
  const std::size_t size = res.body.size();
  if (head_only_) {
    out_->content_length(size);
  } else {
    out_->body() = std::move(res.body);
    out_->prepare_payload();
  }
  out_->keep_alive(keep_alive_ && !server_.stopping());
  stream_.expires_after(size_deadline(size));
  http::async_write(stream_, *out_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    const bool again = self->out_->keep_alive();
    self->out_.reset();
    if (ec) return self->drop();
    if (again) return self->read_head();
    beast::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->linger();
  });
}

void Connection::refuse(int status, const std::string& text) {
  parser_.reset();
  out_.emplace(static_cast<http::status>(status), 11);
  out_->set(http::field::content_type, "application/json; charset=utf-8");
  out_->body() = error_body(text);
  out_->prepare_payload();
  // Whatever follows on this connection belongs to the refused request.
  out_->keep_alive(false);
  stream_.expires_after(bridge_limits().head_deadline);
  http::async_write(stream_, *out_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->out_.reset();
    if (ec) return self->drop();
    beast::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->buffer_.clear();
    self->linger();
  });
}

// Reads and drops what the client still sends, up to the body limit and the head's deadline, before
// closing: a close with unread bytes would reset the connection and could take the answer with it.
void Connection::linger() {
  if (!unproven_pos_) enter_unproven();
  stream_.expires_after(bridge_limits().head_deadline);
  stream_.async_read_some(buffer_.prepare(8192),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > MAX_BODY || self->server_.stopping())
                              return self->drop();
                            self->linger();
                          });
}

void Connection::start_stream(std::shared_ptr<Subscriber> sub) {
  sub_ = std::move(sub);
  keepalive_.emplace(server_.ioc());
  std::weak_ptr<Connection> weak = weak_from_this();
  net::io_context* ioc = &server_.ioc();
  {
    std::lock_guard lock(sub_->mu);
    sub_->wake = [weak, ioc] {
      net::post(*ioc, [weak] {
        if (auto self = weak.lock()) self->flush_stream();
      });
    };
  }
  flush_stream();
}

void Connection::flush_stream() {
  if (writing_ || last_sent_) return;
  std::string out;
  bool closed = false;
  {
    std::lock_guard lock(sub_->mu);
    while (!sub_->queue.empty()) {
      out += sub_->queue.front();
      sub_->queue.pop_front();
    }
    closed = sub_->closed;
  }
  closed = closed || server_.stopping();
  wire_.clear();
  if (!stream_header_sent_) {
    wire_ =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    stream_header_sent_ = true;
  }
  if (!out.empty()) {
    char size[32];
    auto [end, ec] = std::to_chars(size, size + sizeof size, out.size(), 16);
    wire_.append(size, end);
    wire_ += "\r\n";
    wire_ += out;
    wire_ += "\r\n";
  }
  if (closed) {
    wire_ += "0\r\n\r\n";
    last_sent_ = true;
  }
  if (wire_.empty()) return;
  writing_ = true;
  // A reader that stopped reading is let go after a while.
  stream_.expires_after(STREAM_WRITE_DEADLINE);
  net::async_write(stream_, net::buffer(wire_),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->writing_ = false;
                     if (ec) return self->end_stream();
                     if (self->last_sent_) {
                       beast::error_code ignored;
                       self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                       return self->end_stream();
                     }
                     self->arm_keepalive();
                     self->flush_stream();
                   });
}

// A comment now and then finds readers that have gone away. The waiting timer is what holds an
// idle stream's connection.
void Connection::arm_keepalive() {
  keepalive_->expires_after(KEEPALIVE_EVERY);
  keepalive_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->last_sent_) return;
    {
      std::lock_guard lock(self->sub_->mu);
      if (self->sub_->queue.empty()) self->sub_->queue.push_back(": keep-alive\n\n");
    }
    self->flush_stream();
  });
}

void Connection::end_stream() {
  beast::error_code ignored;
  keepalive_->cancel();
  {
    std::lock_guard lock(sub_->mu);
    sub_->wake = nullptr;
  }
  stream_.socket().close(ignored);
}

class BridgeShell final : public Shell, RequestSink {
 public:
  BridgeShell(ShellBuilder& builder, std::vector<std::string> args)
      : Shell(builder.config, std::move(args)), builder_(builder) {}

  ~BridgeShell() override {
    detach_handle();
    stop_server();
  }

  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  bool on_main_thread() const override { return loop_.on_loop_thread(); }

  Window* get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  Status create_tray(TraySpec tray) override {
    tray_ = std::move(tray);
    return {};
  }

  // Its tray is the /shell/tray-* routes, there for as long as the icon exists.
  bool tray_icon_shown() const override { return tray_.has_value(); }

  Status emit(std::string_view event, std::string_view json_payload) override {
    if (!valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
    std::string frame = sse_frame(event, json_payload);
    std::vector<std::shared_ptr<Subscriber>> subs;
    {
      std::lock_guard lock(subs_mu_);
      subs = subscribers_;
    }
    for (auto& sub : subs) {
      std::lock_guard lock(sub->mu);
      if (sub->closed) continue;
      if (sub->queue.size() >= MAX_QUEUED_EVENTS) {
        // A reader that stopped reading is let go rather than held in memory without end.
        sub->closed = true;
      } else {
        sub->queue.push_back(frame);
      }
      sub->notify();
    }
    return {};
  }

  void request_exit(int code) override { loop_.quit(code); }

  // A later start handed over by the guard, from its thread.
  void second_instance(SecondInstance other) {
    loop_.post([this, other = std::move(other)] {
      if (builder_.on_second_instance) builder_.on_second_instance(*this, other);
    });
  }

  Status start_server() {
    TVL_TRY_ASSIGN(token_, random_hex_token(32));
    TVL_TRY_ASSIGN(int port, bridge_port_from_env());
    install_routes();
    auto bound = server_.bind(port);
    if (!bound) {
      return fail(bound.error().context(port == 0 ? std::string("cannot listen on 127.0.0.1")
                                                  : "cannot listen on 127.0.0.1:" + std::to_string(port)));
    }
    port_ = *bound;
    // Windows and the set-up step come before anything a request may post.
    loop_.post([this] { start_up(); });
    server_.start();
    return {};
  }

  int run() { return loop_.run(); }
  void detach() { detach_handle(); }

  void stop_server() {
    stopping_ = true;
    {
      std::lock_guard lock(subs_mu_);
      for (auto& sub : subscribers_) {
        std::lock_guard sub_lock(sub->mu);
        sub->closed = true;
        sub->notify();
      }
    }
    server_.stop();
  }

 private:
  void start_up() {
    if (builder_.make_command_handler) command_handler_ = builder_.make_command_handler(*this);
    for (const auto& wc : config().windows) {
      windows_.emplace(wc.label, std::make_unique<BridgeWindow>(*this, wc));
    }
    if (!run_setup_step(builder_, *this)) {
      loop_.quit(SETUP_FAILED_EXIT_CODE);
      return;
    }
    std::string info = json::dump_compact(Json{{"port", port_}, {"token", token_}});
    const char* info_path = std::getenv("TVL_BRIDGE_INFO");
    if (info_path == nullptr || *info_path == '\0') {
      std::printf("%s\n", info.c_str());
      std::fflush(stdout);
      return;
    }
    if (auto written = write_private_file(info_path, info); !written) {
      std::string line = "error while running " + config().product_name + ": write " + info_path + ": " +
                         written.error().full() + "\n";
      std::fputs(line.c_str(), stderr);
      loop_.quit(1);
    }
  }

  bool own_host(std::string_view host) const { return bridge_host_matches(host, port_); }

  std::optional<std::pair<int, std::string>> refusal(const HttpRequest& req) const override {
    // Another name for this address (a rebound DNS name) is another site.
    if (!own_host(req.get_header_value("Host")))
      return std::pair{421, "this bridge answers only as 127.0.0.1:" + std::to_string(port_) +
                                " or localhost:" + std::to_string(port_)};
    // A page on another port of this machine is another origin but the same site (SameSite and
    // cookies ignore ports), so the origin decides; browsers name it on every request that can
    // change something.
    if (req.has_header("Origin") && !own_host_origin(req.get_header_value("Origin")))
      return std::pair{403, "requests from other origins are refused"};
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (text::ascii_iequals(site, "cross-site") || text::ascii_iequals(site, "same-site"))
      return std::pair{403, "requests from other sites are refused"};
    const bool guarded = guarded_path(req.path) || (req.method != "GET" && req.method != "HEAD");
    if (!guarded) return std::nullopt;
    if (!authorized(req)) return std::pair{401, "unauthorized"};
    // A form or a plain cross-site fetch cannot send this type, so a body of another type is no
    // command of the page's.
    if (req.method == "POST" &&
        !text::ascii_iequals(media_type(req.get_header_value("Content-Type")), "application/json"))
      return std::pair{415, "the body must be sent as application/json"};
    return std::nullopt;
  }

  bool own_host_origin(std::string_view origin) const {
    constexpr std::string_view SCHEME = "http://";
    return origin.size() > SCHEME.size() && text::ascii_iequals(origin.substr(0, SCHEME.size()), SCHEME) &&
           own_host(origin.substr(SCHEME.size()));
  }

  bool authorized(const HttpRequest& req) const override {
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view BEARER = "Bearer ";
    if (auth.starts_with(BEARER)) return secrets_equal(std::string_view(auth).substr(BEARER.size()), token_);
    // An event source cannot set a header.
    if (req.method == "GET" && req.path == "/events" && req.has_param("token"))
      return secrets_equal(req.get_param_value("token"), token_);
    return false;
  }

  // Runs `fn` on the main loop and gives its result; none when the loop is gone.
  template <class F>
  auto on_main(F fn) -> std::optional<decltype(fn())> {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    loop_.post([promise, fn = std::move(fn)]() mutable {
      try {
        promise->set_value(fn());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    while (future.wait_for(100ms) != std::future_status::ready) {
      if (stopping_) return std::nullopt;
    }
    try {
      return future.get();
    } catch (...) {
      return std::nullopt;
    }
  }

  static void send_gone(HttpResponse& res) { send_error(res, 503, "the application is shutting down"); }

  // Delivers a close request for a window as the user's click would.
  void close_request(const std::string& label) {
    Window* w = get_window(label);
    if (w == nullptr || !deliver_close_request(builder_, *w)) return;
    windows_.erase(label);
    if (windows_.empty()) loop_.quit(0);
  }

  Result<Json> read_body(const HttpRequest& req) {
    if (req.body.empty()) return Json();
    return json::parse_strict(req.body);
  }

  // A request that passed `refusal`, on the loop's thread when it is public, else on a request
  // thread.
  void handle(HttpRequest& req, HttpResponse& res) override {
    if (!routes_.dispatch(req, res)) send_error(res, 404, "HTTP 404");
  }

  void drop_stream(const std::shared_ptr<Subscriber>& sub) override {
    std::lock_guard lock(subs_mu_);
    std::erase(subscribers_, sub);
  }

  void install_routes() {
    routes_.post(R"(/invoke/([^/]+))",
                 [this](const HttpRequest& req, HttpResponse& res) { invoke(req.matches[1], req, res); });

    routes_.get("/events", [this](const HttpRequest&, HttpResponse& res) { events(res); });

    routes_.get("/shell/window", [this](const HttpRequest&, HttpResponse& res) {
      auto state = on_main([this]() -> std::optional<Json> {
        auto* w = static_cast<BridgeWindow*>(get_window("main"));
        if (w == nullptr) return std::nullopt;
        return w->state();
      });
      if (!state) return send_gone(res);
      if (!*state) return send_error(res, 404, "window `main` not found");
      send_json(res, 200, **state);
    });

    routes_.post("/shell/close-request", [this](const HttpRequest&, HttpResponse& res) {
      if (!on_main([this] { return close_request("main"), true; })) return send_gone(res);
      send_json(res, 200, nullptr);
    });

    routes_.post("/shell/tray-click", [this](const HttpRequest&, HttpResponse& res) {
      auto found = on_main([this] {
        if (!tray_) return false;
        if (tray_->on_click) tray_->on_click(*this);
        return true;
      });
      if (!found) return send_gone(res);
      if (!*found) return send_error(res, 404, "no tray icon");
      send_json(res, 200, nullptr);
    });

    routes_.post(R"(/shell/tray-menu/([^/]+))", [this](const HttpRequest& req, HttpResponse& res) {
      std::string id = req.matches[1];
      auto found = on_main([this, id] {
        if (!tray_) return false;
        bool known =
            std::ranges::any_of(tray_->menu, [&](const TrayMenuItem& item) { return item.id == id; });
        if (!known) return false;
        if (tray_->on_menu) tray_->on_menu(*this, id);
        return true;
      });
      if (!found) return send_gone(res);
      if (!*found) return send_error(res, 404, "no tray menu item `" + id + "`");
      send_json(res, 200, nullptr);
    });

    routes_.post("/shell/second-instance", [this](const HttpRequest& req, HttpResponse& res) {
      auto body = read_body(req);
      SecondInstance other;
      try {
        if (!body) throw std::invalid_argument(body.error().full());
        if (body->is_object()) {
          other.args = body->value("args", std::vector<std::string>{});
          other.cwd = body->value("cwd", std::string());
        } else if (!body->is_null()) {
          throw std::invalid_argument("expected an object");
        }
      } catch (const std::exception& e) {
        return send_error(res, 400, std::string("invalid second start: ") + e.what());
      }
      if (!on_main([this, other] {
            if (builder_.on_second_instance) builder_.on_second_instance(*this, other);
            return true;
          })) {
        return send_gone(res);
      }
      send_json(res, 200, nullptr);
    });

    routes_.post("/shell/dialog-answers", [this](const HttpRequest& req, HttpResponse& res) {
      auto body = read_body(req);
      if (!body || req.body.empty()) return send_error(res, 400, "expected one JSON value");
      std::lock_guard lock(answers_mu_);
      answers_.push_back(std::move(*body));
      send_json(res, 200, nullptr);
    });

    routes_.post(R"(/shell/([a-z-]+))", [this](const HttpRequest& req, HttpResponse& res) {
      auto body = read_body(req);
      if (!body)
        return send_error(res, 400,
                          "invalid body for " + std::string(req.matches[1]) + ": " + body.error().outer());
      facility(req.matches[1], *body, res);
    });

    routes_.get(R"(/.*)", [this](const HttpRequest& req, HttpResponse& res) { asset(req, res); });
  }

  std::string page_policy() const {
    std::string policy = config().content_security_policy;
    if (policy.find("frame-ancestors") == std::string::npos) {
      if (!policy.empty()) policy += "; ";
      policy += "frame-ancestors 'none'";
    }
    return policy;
  }

  void asset(const HttpRequest& req, HttpResponse& res) {
    const bool page = req.path == "/" || req.path == "/index.html";
    std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
    std::optional<Asset> found;
    if (config().assets) found = config().assets(path);
    if (!found) return send_error(res, 404, "not found");
    std::string body;
    if (found->brotli && accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Encoding", "br");
      body = std::move(found->body);
    } else {
      auto plain = plain_body(*found);
      if (!plain) return send_error(res, 500, "asset " + path + ": " + plain.error().outer());
      body = std::move(*plain);
    }
    if (found->brotli) res.set_header("Vary", "Accept-Encoding");
    res.set_header("Content-Security-Policy", page_policy());
    res.set_header("X-Content-Type-Options", "nosniff");
    if (page) {
      // The page must pick up a new build at once; the assets carry their hash in the name.
      res.set_header("Cache-Control", "no-cache");
      // No other page may frame it and make the user click in it.
      res.set_header("X-Frame-Options", "DENY");
      // The page's address holds the token: it goes nowhere else.
      res.set_header("Referrer-Policy", "no-referrer");
    }
    // A Range header is ignored: the whole file goes out with 200.
    res.status = 200;
    res.set_header("Content-Type", found->mime_type);
    res.body = std::move(body);
  }

  void invoke(const std::string& name, const HttpRequest& req, HttpResponse& res) {
    auto args = read_body(req);
    if (!args)
      return send_error(res, 400, "invalid arguments for command " + name + ": " + args.error().outer());
    if (args->is_null()) *args = Json::object();
    if (!args->is_object()) {
      return send_error(res, 400, "invalid arguments for command " + name + ": expected an object");
    }
    auto slot = std::make_shared<ReplySlot>();
    CommandRequest request;
    request.name = name;
    request.args = std::move(*args);
    request.reply = [guard = std::make_shared<ReplyGuard>(slot)](Result<Answer> value) {
      guard->slot->set(std::move(value));
    };
    loop_.post([this, slot, request = std::move(request)]() mutable {
      bool handled = false;
      try {
        handled = command_handler_ && command_handler_(request);
      } catch (const std::exception& e) {
        slot->set(fail(std::string("command failed: ") + e.what()));
        return;
      }
      if (!handled) slot->set(fail("command " + request.name + " not found"));
    });
    auto answer = slot->wait(stopping_);
    if (!answer) return send_gone(res);
    send_text(res, answer->status, std::move(answer->body));
  }

  void events(HttpResponse& res) {
    auto sub = std::make_shared<Subscriber>();
    // A first comment tells the reader that it is subscribed.
    sub->queue.push_back(": connected\n\n");
    {
      std::lock_guard lock(subs_mu_);
      if (subscribers_.size() >= MAX_EVENT_STREAMS)
        return send_error(res, 503, "too many open event streams");
      // A stop that has already closed the others must not wait for this one.
      sub->closed = stopping_.load();
      subscribers_.push_back(sub);
    }
    // The server's loop writes the stream from here on.
    res.stream = std::move(sub);
  }

  void facility(const std::string& name, const Json& body, HttpResponse& res) {
    if (name == "folder-picker" || name == "message-dialog") {
      if (!builder_.dialogs) return send_error(res, 404, "no dialog facility");
      Json answer = "cancel";
      {
        std::lock_guard lock(answers_mu_);
        if (!answers_.empty()) {
          answer = std::move(answers_.front());
          answers_.pop_front();
        }
      }
      return send_json(res, 200, answer);
    }
    if (name == "notification") {
      if (!builder_.notifications) return send_error(res, 404, "no notification facility");
      return send_json(res, 200, nullptr);
    }
    if (name == "notification-permission") {
      if (!builder_.notifications) return send_error(res, 404, "no notification facility");
      // Nobody sits at the bridge to refuse.
      return send_json(res, 200, "granted");
    }
    if (name == "app-version") return send_json(res, 200, config().version);
    if (name == "clipboard") {
      if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
        return send_error(res, 400, "clipboard: expected {\"text\": string}");
      return send_json(res, 200, nullptr);
    }
    // Dragging needs a pointer on a screen; the bridge has neither.
    if (name == "start-drag") return send_json(res, 200, nullptr);
    std::optional<bool> done;
    if (name == "minimize" || name == "toggle-maximize") {
      done = on_main([this, name] {
        Window* w = get_window("main");
        if (w == nullptr) return false;
        (void)(name == "minimize" ? w->minimize() : w->toggle_maximize());
        return true;
      });
    } else if (name == "close") {
      // The page's own close button asks like the window frame would.
      done = on_main([this] { return close_request("main"), true; });
    } else {
      return send_error(res, 404, "unknown shell facility `" + name + "`");
    }
    if (!done) return send_gone(res);
    if (!*done) return send_error(res, 404, "window `main` not found");
    send_json(res, 200, nullptr);
  }

  ShellBuilder& builder_;
  MainLoop loop_;
  std::atomic<bool> stopping_ = false;
  std::string token_;
  int port_ = 0;

  // Main loop only.
  std::map<std::string, std::unique_ptr<BridgeWindow>> windows_;
  std::optional<TraySpec> tray_;
  CommandHandler command_handler_;

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;

  std::mutex answers_mu_;
  std::deque<Json> answers_;

  Routes routes_;
  // Last: its connections, ended with it, still reach the members above.
  Server server_{*this};
};

}  // namespace

Result<int> run_bridge_shell(ShellBuilder& builder, std::vector<std::string> args,
                             std::unique_ptr<SingleInstanceGuard> guard) {
  auto shell = std::make_unique<BridgeShell>(builder, std::move(args));
  TVL_TRY(shell->start_server());
  BridgeShell* target = shell.get();
  guard->listen([target](SecondInstance other) { target->second_instance(std::move(other)); });
  int code = shell->run();
  // The guard's thread posts to the shell, so it goes first; tasks still holding the handle
  // find it detached from here on.
  guard.reset();
  shell->detach();
  shell->stop_server();
  return code;
}

}  // namespace detail

}  // namespace tvl::platform
