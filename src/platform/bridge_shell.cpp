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
#include <map>
#include <system_error>
#include <thread>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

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

// Without the spaces and tabs at either end, as header values are compared.
std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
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
    std::string_view coding = trim_blanks(item.substr(0, semi));
    bool is_br = text::ascii_iequals(coding, "br");
    if (!is_br && coding != "*") continue;
    // "q=0" (also "q=0.0", "q=0.000") refuses the coding; any other weight accepts it.
    bool accepted = true;
    if (semi != std::string_view::npos) {
      std::string_view param = trim_blanks(item.substr(semi + 1));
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

namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr std::size_t MAX_QUEUED_EVENTS = 10000;
constexpr auto KEEPALIVE_EVERY = 15s;
// Far more than any number of pages would open, and far fewer than the server's threads.
constexpr std::size_t MAX_EVENT_STREAMS = 256;

class BridgeShell;

// The server's threads. A connection holds its thread for as long as it stays open, and an event
// stream stays open for good, so a fixed pool would be taken by a few streams and leave commands
// waiting. A thread is added whenever none is free (up to a limit far above any real use), and
// threads left idle for a while end again.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  static constexpr std::size_t MAX_THREADS = 1024;
  static constexpr std::size_t KEPT_IDLE = 8;
  static constexpr auto IDLE_END = 30s;

  void enqueue(std::function<void()> fn) override {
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

  void shutdown() override {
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

// One reader of /events.
struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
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
  void set(Result<Json> value) {
    {
      std::lock_guard lock(mu_);
      if (reply_) return;  // only the first answer counts
    }
    Reply reply =
        value ? Reply{200, json::dump_compact(*value)} : Reply{400, error_body(value.error().outer())};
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

// Replies made per request go out as they are: compressing them costs far more than sending
// them over loopback. The server compresses only bare compressible types, so the charset
// parameter keeps a JSON reply uncompressed. The body is set whole rather than through a
// provider, which a stopping server cuts off: the reply to a close that ends the program
// still arrives.
void send_text(httplib::Response& res, int status, std::string body) {
  res.status = status;
  // Moved in: a long list is megabytes.
  res.body = std::move(body);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

void send_json(httplib::Response& res, int status, const Json& body) {
  send_text(res, status, json::dump_compact(body));
}

void send_error(httplib::Response& res, int status, const std::string& text) {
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
  return trim_blanks(content_type.substr(0, content_type.find(';')));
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
  // file must be new: whatever stands at its name (a link planted to a file of the user's) is
  // left alone rather than written through.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    Error e(std::error_code(err, std::generic_category()).message());
    if (err == EEXIST) return fail(e.context(tmp + " is in the way (left by another start?); remove it"));
    return fail(e.context("create " + tmp));
  }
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
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail(std::error_code(err, std::generic_category()).message());
  }
  return {};
}

class BridgeShell final : public Shell {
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
      sub->cv.notify_all();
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
    server_.new_task_queue = [] { return new ConnectionThreads(); };
    server_.set_keep_alive_timeout(1);
    server_.set_payload_max_length(16 * 1024 * 1024);
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
      if (port_ <= 0) return fail("cannot listen on 127.0.0.1");
    } else {
      if (!server_.bind_to_port("127.0.0.1", port)) {
        return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
      }
      port_ = port;
    }
    // Windows and the set-up step come before anything a request may post.
    loop_.post([this] { start_up(); });
    server_thread_ = std::thread([this] {
      server_.listen_after_bind();
      listen_ended_ = true;
    });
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
        sub->cv.notify_all();
      }
    }
    if (server_thread_.joinable()) {
      // The server's stop does nothing until its thread listens: a start-up that fails at once
      // would otherwise leave that thread waiting for a connection for good.
      while (!server_.is_running() && !listen_ended_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      server_.stop();
      server_thread_.join();
    }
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

  bool own_host(std::string_view host) const {
    const std::string port = ":" + std::to_string(port_);
    return text::ascii_iequals(host, "127.0.0.1" + port) || text::ascii_iequals(host, "localhost" + port);
  }

  // Why a request is refused, as a status and a text; none when it may go on.
  std::optional<std::pair<int, std::string>> refusal(const httplib::Request& req) const {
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

  bool authorized(const httplib::Request& req) const {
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

  static void send_gone(httplib::Response& res) { send_error(res, 503, "the application is shutting down"); }

  // Delivers a close request for a window as the user's click would.
  void close_request(const std::string& label) {
    Window* w = get_window(label);
    if (w == nullptr || !deliver_close_request(builder_, *w)) return;
    windows_.erase(label);
    if (windows_.empty()) loop_.quit(0);
  }

  Result<Json> read_body(const httplib::Request& req) {
    if (req.body.empty()) return Json();
    return json::parse_strict(req.body);
  }

  void install_routes() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      auto refused = refusal(req);
      if (!refused) return httplib::Server::HandlerResponse::Unhandled;
      send_error(res, refused->first, refused->second);
      return httplib::Server::HandlerResponse::Handled;
    });

    // Answers that httplib makes itself (a bad request, a missing route) get a text too.
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty() && !res.has_header("Content-Type"))
        send_error(res, res.status, "HTTP " + std::to_string(res.status));
    });

    server_.Post(R"(/invoke/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      invoke(req.matches[1], req, res);
    });

    server_.Get("/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });

    server_.Get("/shell/window", [this](const httplib::Request&, httplib::Response& res) {
      auto state = on_main([this]() -> std::optional<Json> {
        auto* w = static_cast<BridgeWindow*>(get_window("main"));
        if (w == nullptr) return std::nullopt;
        return w->state();
      });
      if (!state) return send_gone(res);
      if (!*state) return send_error(res, 404, "window `main` not found");
      send_json(res, 200, **state);
    });

    server_.Post("/shell/close-request", [this](const httplib::Request&, httplib::Response& res) {
      if (!on_main([this] { return close_request("main"), true; })) return send_gone(res);
      send_json(res, 200, nullptr);
    });

    server_.Post("/shell/tray-click", [this](const httplib::Request&, httplib::Response& res) {
      auto found = on_main([this] {
        if (!tray_) return false;
        if (tray_->on_click) tray_->on_click(*this);
        return true;
      });
      if (!found) return send_gone(res);
      if (!*found) return send_error(res, 404, "no tray icon");
      send_json(res, 200, nullptr);
    });

    server_.Post(R"(/shell/tray-menu/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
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

    server_.Post("/shell/second-instance", [this](const httplib::Request& req, httplib::Response& res) {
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

    server_.Post("/shell/dialog-answers", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = read_body(req);
      if (!body || req.body.empty()) return send_error(res, 400, "expected one JSON value");
      std::lock_guard lock(answers_mu_);
      answers_.push_back(std::move(*body));
      send_json(res, 200, nullptr);
    });

    server_.Post(R"(/shell/([a-z-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = read_body(req);
      if (!body)
        return send_error(res, 400,
                          "invalid body for " + std::string(req.matches[1]) + ": " + body.error().outer());
      facility(req.matches[1], *body, res);
    });

    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { asset(req, res); });
  }

  std::string page_policy() const {
    std::string policy = config().content_security_policy;
    if (policy.find("frame-ancestors") == std::string::npos) {
      if (!policy.empty()) policy += "; ";
      policy += "frame-ancestors 'none'";
    }
    return policy;
  }

  void asset(const httplib::Request& req, httplib::Response& res) {
    const bool page = req.path == "/" || req.path == "/index.html";
    std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
    std::optional<Asset> found;
    if (config().assets) found = config().assets(path);
    if (!found) return send_error(res, 404, "not found");
    auto body = std::make_shared<std::string>();
    if (found->brotli && accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Encoding", "br");
      *body = std::move(found->body);
    } else {
      auto plain = plain_body(*found);
      if (!plain) return send_error(res, 500, "asset " + path + ": " + plain.error().outer());
      *body = std::move(*plain);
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
    res.status = 200;
    // Through a provider, so that the server does not compress the body a second time.
    res.set_content_provider(body->size(), found->mime_type.c_str(),
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  }

  void invoke(const std::string& name, const httplib::Request& req, httplib::Response& res) {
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
    request.reply = [guard = std::make_shared<ReplyGuard>(slot)](Result<Json> value) {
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

  void events(httplib::Response& res) {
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
    res.set_header("Cache-Control", "no-cache");
    auto last_write =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, last_write](std::size_t, httplib::DataSink& sink) {
          std::string out;
          bool closed = false;
          {
            std::unique_lock lock(sub->mu);
            sub->cv.wait_until(lock, *last_write + KEEPALIVE_EVERY,
                               [&] { return sub->closed || !sub->queue.empty(); });
            while (!sub->queue.empty()) {
              out += sub->queue.front();
              sub->queue.pop_front();
            }
            closed = sub->closed;
          }
          if (closed || stopping_) {
            sink.done();
            return true;
          }
          auto now = std::chrono::steady_clock::now();
          // A comment now and then finds readers that have gone away.
          if (out.empty() && now - *last_write >= KEEPALIVE_EVERY) out = ": keep-alive\n\n";
          if (out.empty()) return true;
          *last_write = now;
          return sink.write(out.data(), out.size());
        },
        [this, sub](bool) {
          std::lock_guard lock(subs_mu_);
          std::erase(subscribers_, sub);
        });
  }

  void facility(const std::string& name, const Json& body, httplib::Response& res) {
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
  httplib::Server server_;
  std::thread server_thread_;
  std::atomic<bool> listen_ended_ = false;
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
