#include "platform/bridge/bridge_shell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>

#include "common/json.hpp"
#include "platform/bridge/bridge_window.hpp"
#include "platform/bridge/event_hub.hpp"
#include "platform/bridge/gate.hpp"
#include "platform/bridge/http_server.hpp"
#include "platform/bridge/page_files.hpp"
#include "platform/bridge/routes.hpp"
#include "platform/memory.hpp"
#include "platform/page_protocol.hpp"
#include "platform/private_files.hpp"
#include "platform/shell_backend.hpp"
#include "platform/shell_loop.hpp"

namespace tvl::platform::detail {

namespace {

using bridge::error_response;
using bridge::Request;
using bridge::Responder;
using bridge::Response;
using json::Json;

// Replies from this length on (a long history's list is tens of megabytes) leave the heap with
// free pages that the allocator would keep for good.
constexpr std::size_t LARGE_REPLY_BYTES = std::size_t{1} << 20;

Response json_value(int status, const Json& value) {
  return bridge::json_response(status, json::dump_compact(value));
}

Response error_of(int status, const Error& error) {
  return error_response(status, error.outer());
}

// A command's answer goes out from the thread that gives it, which also frees the value. Kept out
// of line: inlined into the reply function, g++ 12 takes the moved answer for uninitialised.
[[gnu::noinline]] void send_answer(const Responder& respond, Result<Answer>& value) {
  if (!value) return respond(error_response(400, value.error().outer()));
  Response res = bridge::json_response(200, take_answer_text(*value));
  const bool large = res.body->size() >= LARGE_REPLY_BYTES;
  respond(std::move(res));
  if (large) {
    // While the text goes out. The text itself, once sent, is given back when it was a mapping
    // of its own (past the allocator's threshold, at most 32 MiB), else kept for the next reply.
    *value = Json();
    give_back_free_memory();
  }
}

Result<Json> read_body(const std::string& body) {
  if (body.empty()) return Json();
  return json::parse_strict(body);
}

bridge::ServerLimits server_limits(const BridgeLimits& limits) {
  bridge::ServerLimits out;
  out.head_deadline = limits.head_deadline;
  out.unproven_connections = limits.unproven_connections;
  return out;
}

// The shell: its main loop runs the application, the server's loop thread reads the requests,
// and a request that acts is carried to the main loop and answered from there (or from the
// thread a command's task ends on). No thread waits for an answer.
class BridgeShell final : public Shell, bridge::RequestHandler {
 public:
  BridgeShell(ShellBuilder& builder, std::vector<std::string> args)
      : Shell(builder.config, std::move(args)),
        builder_(builder),
        files_(builder.config.assets, builder.config.content_security_policy),
        server_(*this, server_limits(builder.bridge_limits)) {}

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
    return hub_.emit(event, json_payload);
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

  // Taken on the main loop, between its tasks.
  Status watch_end_signals(EndSignals& signals) {
    return loop_.watch(signals.fd(), [this, &signals] { deliver_end_signal(builder_, *this, signals); });
  }

  int run() { return loop_.run(); }
  void detach() { detach_handle(); }

  void stop_server() {
    hub_.close_all();
    server_.stop();
  }

 private:
  void start_up() {
    if (builder_.make_command_handler) command_handler_ = builder_.make_command_handler(*this);
    for (const auto& wc : config().windows) {
      windows_.emplace(wc.label, std::make_unique<bridge::BridgeWindow>(*this, wc));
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

  // --- on the server's loop thread ------------------------------------------------------------

  Screening screen(const Request& head) override {
    return {bridge::refusal(head, port_, token_), bridge::shows_token(head, token_)};
  }

  void handle(Request req, Responder respond) override {
    auto route = bridge::match_route(req.method, req.path);
    if (!route) return respond(error_response(404, "HTTP 404"));
    std::string name(route->name);
    switch (route->kind) {
      case bridge::RouteKind::page_file:
        // Shared, never copied or decompressed again per request.
        return respond(files_.serve(req));
      case bridge::RouteKind::events:
        return respond(events());
      case bridge::RouteKind::invoke:
        return on_main(std::move(respond), [this, name, body = std::move(req.body)](const Responder& r) {
          invoke(name, body, r);
        });
      case bridge::RouteKind::window:
        return answer_on_main(std::move(respond), [this] {
          auto* w = static_cast<bridge::BridgeWindow*>(get_window("main"));
          if (w == nullptr) return error_of(404, page_protocol::window_not_found("main"));
          return json_value(200, w->state());
        });
      case bridge::RouteKind::close_request:
        return answer_on_main(std::move(respond), [this] {
          close_request("main");
          return json_value(200, nullptr);
        });
      case bridge::RouteKind::tray_click:
        return answer_on_main(std::move(respond), [this] {
          if (!tray_) return error_response(404, "no tray icon");
          if (tray_->on_click) tray_->on_click(*this);
          return json_value(200, nullptr);
        });
      case bridge::RouteKind::tray_menu:
        return answer_on_main(std::move(respond), [this, name] { return tray_menu(name); });
      case bridge::RouteKind::second_instance:
        return answer_on_main(std::move(respond),
                              [this, body = std::move(req.body)] { return second_start(body); });
      case bridge::RouteKind::dialog_answers:
        return answer_on_main(std::move(respond), [this, body = std::move(req.body)] {
          auto value = read_body(body);
          if (!value || body.empty()) return error_response(400, "expected one JSON value");
          answers_.push_back(std::move(*value));
          return json_value(200, nullptr);
        });
      case bridge::RouteKind::facility:
        return answer_on_main(std::move(respond), [this, name, body = std::move(req.body)] {
          auto value = read_body(body);
          if (!value) return error_response(400, "invalid body for " + name + ": " + value.error().outer());
          return facility(name, *value);
        });
    }
  }

  Response events() {
    auto stream = hub_.subscribe();
    if (!stream) return error_response(503, "too many open event streams");
    Response res;
    res.set_header("Content-Type", "text/event-stream");
    res.set_header("Cache-Control", "no-cache");
    // The server's loop writes the stream from here on.
    res.stream = std::move(stream);
    return res;
  }

  // Runs `fn(respond)` on the main loop. Once the loop has ended the task is dropped, and with it
  // the responder, which then answers that the application is going away.
  template <class F>
  void on_main(Responder respond, F fn) {
    loop_.post([respond = std::move(respond), fn = std::move(fn)]() mutable { fn(respond); });
  }

  template <class F>
  void answer_on_main(Responder respond, F fn) {
    on_main(std::move(respond), [fn = std::move(fn)](const Responder& r) mutable { r(fn()); });
  }

  // --- on the main loop -----------------------------------------------------------------------

  void invoke(const std::string& name, const std::string& body, const Responder& respond) {
    auto args = read_body(body);
    if (!args) return respond(error_of(400, page_protocol::invalid_arguments(name, args.error().outer())));
    auto taken = page_protocol::command_arguments(name, std::move(*args));
    if (!taken) return respond(error_of(400, taken.error()));
    CommandRequest request;
    request.name = name;
    request.args = std::move(*taken);
    request.reply =
        page_protocol::reply_once([respond](Result<Answer> value) { send_answer(respond, value); });
    page_protocol::dispatch(command_handler_, std::move(request));
  }

  Response tray_menu(const std::string& id) {
    const bool known =
        tray_ && std::ranges::any_of(tray_->menu, [&](const TrayMenuItem& item) { return item.id == id; });
    if (!known) return error_response(404, "no tray menu item `" + id + "`");
    if (tray_->on_menu) tray_->on_menu(*this, id);
    return json_value(200, nullptr);
  }

  Response second_start(const std::string& text) {
    auto body = read_body(text);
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
      return error_response(400, std::string("invalid second start: ") + e.what());
    }
    if (builder_.on_second_instance) builder_.on_second_instance(*this, other);
    return json_value(200, nullptr);
  }

  // Delivers a close request for a window as the user's click would.
  void close_request(const std::string& label) {
    Window* w = get_window(label);
    if (w == nullptr || !deliver_close_request(builder_, *w)) return;
    windows_.erase(label);
    if (windows_.empty()) loop_.quit(0);
  }

  Response facility(const std::string& name, const Json& body) {
    auto call = page_protocol::read_facility_call(name, body, builder_);
    if (!call) return error_of(call.error().unknown ? 404 : 400, call.error().error);
    using page_protocol::Facility;
    switch (call->facility) {
      case Facility::folder_picker:
      case Facility::message_dialog:
        if (!answers_.empty()) {
          Json answer = std::move(answers_.front());
          answers_.pop_front();
          return json_value(200, answer);
        }
        // Nobody sits at the bridge to answer: the page asks the user in its browser.
        return json_value(200, page_protocol::ask_browser());
      // The bridge has no clipboard, no notification area and no window on a screen to drag: only
      // the page's browser has them.
      case Facility::notification_permission:
      case Facility::notification:
      case Facility::clipboard:
      case Facility::start_drag:
        return json_value(200, page_protocol::ask_browser());
      case Facility::app_version:
        return json_value(200, config().version);
      case Facility::minimize:
      case Facility::toggle_maximize: {
        Window* w = get_window("main");
        if (w == nullptr) return error_of(404, page_protocol::window_not_found("main"));
        (void)(call->facility == Facility::minimize ? w->minimize() : w->toggle_maximize());
        return json_value(200, nullptr);
      }
      // The page's own close button asks like the window frame would.
      case Facility::close:
        close_request("main");
        return json_value(200, nullptr);
    }
    return error_of(404, page_protocol::unknown_facility(name));
  }

  ShellBuilder& builder_;
  MainLoop loop_;
  std::string token_;
  int port_ = 0;

  // Main loop only.
  std::map<std::string, std::unique_ptr<bridge::BridgeWindow>> windows_;
  std::optional<TraySpec> tray_;
  CommandHandler command_handler_;
  std::deque<Json> answers_;

  // The server's loop only.
  bridge::PageFiles files_;

  bridge::EventHub hub_;
  // Last: its connections, ended with it, still reach the members above.
  bridge::Server server_;
};

}  // namespace

Result<int> run_bridge_shell(ShellBuilder& builder, std::vector<std::string> args,
                             std::unique_ptr<SingleInstanceGuard> guard, EndSignals& signals) {
  auto shell = std::make_unique<BridgeShell>(builder, std::move(args));
  TVL_TRY(shell->watch_end_signals(signals));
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

}  // namespace tvl::platform::detail
