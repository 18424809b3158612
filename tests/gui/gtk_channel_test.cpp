// The GTK shell's message channel in this process: a page of our own asks commands and a shell
// facility and sends back what it received, replies and events alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "platform/shell.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"
#include "x_server.hpp"

// Last: Xlib defines macros (None, Bool) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // ours is tvl::Status

// GTK, WebKit and their libraries keep process-wide caches (fonts, the JavaScript engine, D-Bus)
// that they never free; only leaks with our own frames are of interest here.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n";
}

namespace {

using tvl::json::Json;
using namespace tvl::platform;
using namespace std::chrono_literals;

constexpr std::string_view PAGE =
    R"(<!doctype html><html><body><script src="page.js"></script></body></html>)";

// Replies to ids below 100 and every event go back as "report"; the reports' own replies are not.
constexpr std::string_view SCRIPT = R"(
const send = (m) => window.webkit.messageHandlers.tvl.postMessage(JSON.stringify(m));
window.__tvl = {
  reply(id, ok, value) { if (id < 100) send({ kind: "invoke", id: 100 + id, command: "report", args: { id, ok, value } }); },
  events(list) { for (const [name, payload] of list) send({ kind: "invoke", id: 200, command: "report", args: { event: name, payload } }); },
  missed() {},
};
send({ kind: "invoke", id: 1, command: "echo", args: { text: "a \"quoted\" ');</script>\n\u2028 line" } });
send({ kind: "invoke", id: 2, command: "missing", args: {} });
send({ kind: "shell", id: 3, facility: "app-version" });
send({ kind: "invoke", id: 4, command: "echo", args: [1] });
send({ kind: "shell", id: 5, facility: "no-such-thing" });
send({ kind: "invoke", id: 6, command: "text", args: {} });
)";

// Runs the shell until the page's test ends it, or ends it with 3 once `limit` has passed;
// `expired` tells which.
struct Ran {
  tvl::Result<int> code;
  bool expired;
};
Ran run_with_watchdog(ShellBuilder b, std::chrono::seconds limit) {
  std::atomic<bool> timed_out = false;
  std::thread watchdog;
  b.setup = [&](Shell& shell) -> tvl::Status {
    watchdog = std::thread([app = shell.handle(), &timed_out, limit] {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!timed_out && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
      if (!timed_out.exchange(true)) app->request_exit(3);
    });
    return {};
  };
  auto code = run_shell(std::move(b));
  const bool expired = timed_out.exchange(true);
  if (watchdog.joinable()) watchdog.join();
  return {std::move(code), expired};
}

// A shell whose one window loads PAGE with the given script.
ShellBuilder channel_shell(std::string_view script) {
  ShellBuilder b;
  b.args = std::vector<std::string>{"gtk-channel-test"};
  b.config.product_name = "Channel test";
  b.config.version = "1.0.7";
  b.config.identifier = "com.tovrel.tvl.channel-test";
  b.config.content_security_policy = "default-src 'self'";
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Channel test";
  b.config.windows = {w};
  b.config.assets = [script](std::string_view path) -> std::optional<Asset> {
    if (path == "index.html") return Asset{"text/html", std::string(PAGE)};
    if (path == "page.js") return Asset{"text/javascript", std::string(script)};
    return std::nullopt;
  };
  return b;
}

// Each test has an X server of its own, and the GTK shell.
class GtkChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.start(tmp_ / "xvfb.log"))
      GTEST_SKIP() << "no X server could be started (Xvfb missing or failing)";
    env_.set("DISPLAY", x_.display());
    env_.set("XDG_RUNTIME_DIR", tmp_.path().string());
    env_.set("TVL_SHELL", std::nullopt);
  }

  tvl::test::TempDir tmp_;
  tvl::test::XServer x_;
  tvl::test::ScopedEnvironment env_;
};

TEST_F(GtkChannel, CommandsFacilitiesAndEventsReachThePageAndBack) {
  std::mutex mu;
  std::vector<Json> reports;

  ShellBuilder b = channel_shell(SCRIPT);
  b.make_command_handler = [&](Shell& shell) -> CommandHandler {
    auto app = shell.handle();
    return [&, app](CommandRequest req) {
      if (req.name == "echo") {
        // Answered from another thread, as the engine's work is; the event goes the same way.
        std::thread([app, req = std::move(req)] {
          (void)app->emit("test-event", R"({"n":1,"s":"\"x\""})");
          req.reply(req.args);
        }).detach();
        return true;
      }
      if (req.name == "text") {
        // An answer written as text, a record a line, as a long list goes out.
        req.reply(Answer(JsonText{"[\n{\"s\":\"a\\n\u2028\\\"\"},\n{\"n\":2}\n]"}));
        return true;
      }
      if (req.name != "report") return false;
      std::lock_guard lock(mu);
      reports.push_back(req.args);
      // Six replies and the event.
      if (reports.size() == 7) app->request_exit(0);
      return true;
    };
  };
  auto [code, expired] = run_with_watchdog(std::move(b), 30s);
  ASSERT_TRUE(code) << code.error().full();
  ASSERT_FALSE(expired) << "the page did not report back in time; got " << reports.size();
  EXPECT_EQ(*code, 0);

  std::map<int, Json> by_id;
  Json event;
  for (const Json& r : reports) {
    if (r.contains("event"))
      event = r;
    else
      by_id[r["id"].get<int>()] = r;
  }
  EXPECT_EQ(by_id[1]["ok"], true);
  EXPECT_EQ(by_id[1]["value"], (Json{{"text", "a \"quoted\" ');</script>\n\u2028 line"}}));
  EXPECT_EQ(by_id[2]["ok"], false);
  EXPECT_EQ(by_id[2]["value"], "command missing not found");
  EXPECT_EQ(by_id[3]["value"], "1.0.7");
  EXPECT_EQ(by_id[4]["ok"], false);
  EXPECT_EQ(by_id[4]["value"], "invalid arguments for command echo: expected an object");
  EXPECT_EQ(by_id[5]["ok"], false);
  EXPECT_EQ(by_id[5]["value"], "unknown shell facility `no-such-thing`");
  EXPECT_EQ(by_id[6]["ok"], true);
  EXPECT_EQ(by_id[6]["value"], (Json{{{"s", "a\n\u2028\""}}, {{"n", 2}}}));
  EXPECT_EQ(event["event"], "test-event");
  EXPECT_EQ(event["payload"], (Json{{"n", 1}, {"s", "\"x\""}}));
}

// The page asks for a flood of events and tells what came: the sequence numbers in the order they
// arrived, in how many batches, whether and when events were missed, and what it read again then.
constexpr std::string_view FLOOD_SCRIPT = R"(
const send = (m) => window.webkit.messageHandlers.tvl.postMessage(JSON.stringify(m));
const seen = { batches: 0, seqs: [], missed: 0, beforeMissed: 0, state: null, flooded: null, last: false };
let reported = false;
const finish = () => {
  if (reported || !seen.last || seen.flooded === null || (seen.missed > 0 && seen.state === null)) return;
  reported = true;
  send({ kind: "invoke", id: 100, command: "report", args: seen });
};
window.__tvl = {
  reply(id, ok, value) {
    if (id === 1) seen.flooded = ok;
    if (id === 2) seen.state = value;
    finish();
  },
  events(list) {
    seen.batches++;
    for (const [name, payload] of list) {
      if (name === "numbered") {
        seen.seqs.push(payload.seq);
        if (seen.missed === 0) seen.beforeMissed++;
      }
      if (name === "last") seen.last = true;
    }
    finish();
  },
  missed() {
    if (seen.missed++ === 0) send({ kind: "invoke", id: 2, command: "read-state", args: {} });
  },
};
send({ kind: "invoke", id: 1, command: "flood", args: {} });
)";

struct Flood {
  int count;
  std::size_t pad;
};

// Runs the flood page: "flood" emits `flood.count` numbered events of about `flood.pad` bytes in
// one task of the main loop, so that none reaches the page before all are queued, and a "last"
// event once they have; "read-state" answers how many were emitted. Gives the page's report.
std::optional<Json> run_flood(Flood flood) {
  std::optional<Json> report;
  ShellBuilder b = channel_shell(FLOOD_SCRIPT);
  b.make_command_handler = [&](Shell& shell) -> CommandHandler {
    return [&, app = shell.handle(), shell = &shell](CommandRequest req) {
      if (req.name == "flood") {
        const std::string pad(flood.pad, 'x');
        for (int i = 0; i < flood.count; ++i)
          EXPECT_TRUE(app->emit("numbered", R"({"seq":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}"));
        req.reply(Json(flood.count));
        shell->post([app] { (void)app->emit("last", "null"); });
        return true;
      }
      if (req.name == "read-state") {
        req.reply(Json{{"emitted", flood.count}});
        return true;
      }
      if (req.name != "report") return false;
      report = req.args;
      app->request_exit(0);
      return true;
    };
  };
  auto [code, expired] = run_with_watchdog(std::move(b), 60s);
  EXPECT_TRUE(code) << code.error().full();
  EXPECT_FALSE(expired) << "the page did not report back in time";
  return report;
}

std::vector<int> ints(const Json& list) {
  std::vector<int> out;
  for (const Json& v : list) out.push_back(v.get<int>());
  return out;
}

TEST_F(GtkChannel, ABurstOfEventsReachesThePageInOrderInBatches) {
  // About what a Resume All over a few thousand records sends.
  constexpr int EVENTS = 3000;
  auto report = run_flood({EVENTS, 700});
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["flooded"], true);
  EXPECT_EQ((*report)["missed"], 0);
  std::vector<int> expected(EVENTS);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ints((*report)["seqs"]), expected);
  // Many events to a batch, and more than one batch: a batch is bounded.
  const int batches = (*report)["batches"].get<int>();
  EXPECT_GT(batches, 2);
  EXPECT_LT(batches, EVENTS / 20);
}

TEST_F(GtkChannel, APageThatFallsFarBehindIsToldToReadTheStateAgain) {
  // Far more than the page may be behind by, and not a whole number of bounds, so that some of
  // the last events stay after the last drop.
  constexpr int EVENTS = 600;
  auto report = run_flood({EVENTS, 64 * 1024});
  ASSERT_TRUE(report);
  // The answer to a command is never dropped.
  EXPECT_EQ((*report)["flooded"], true);
  // Told once, before any event that came after it, and it read the state again.
  EXPECT_EQ((*report)["missed"], 1);
  EXPECT_EQ((*report)["beforeMissed"], 0);
  EXPECT_EQ((*report)["state"], (Json{{"emitted", EVENTS}}));
  // What came after are the last events, in order, with none between them lost.
  std::vector<int> seqs = ints((*report)["seqs"]);
  ASSERT_FALSE(seqs.empty());
  EXPECT_LT(seqs.size(), static_cast<std::size_t>(EVENTS));
  std::vector<int> expected(seqs.size());
  std::iota(expected.begin(), expected.end(), EVENTS - static_cast<int>(seqs.size()));
  EXPECT_EQ(seqs, expected);
}

// The delete confirmation as the page asks for it: the dialog comes up with the keyboard focus,
// so that Escape, which a message dialog takes as its Cancel, answers "no".
constexpr std::string_view CONFIRM_SCRIPT = R"(
const send = (m) => window.webkit.messageHandlers.tvl.postMessage(JSON.stringify(m));
window.__tvl = {
  reply(id, ok, value) { if (id < 100) send({ kind: "invoke", id: 100 + id, command: "report", args: { id, ok, value } }); },
  events() {},
  missed() {},
};
send({ kind: "shell", id: 1, facility: "message-dialog", body: { title: "Delete downloaded file", message: "Sure?", kind: "warning", buttons: "ok-cancel" } });
)";

// A mapped top-level window other than `except`, or 0.
::Window other_top_level(Display* d, ::Window except) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  ::Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes a{};
    if (children[i] != except && XGetWindowAttributes(d, children[i], &a) && !a.override_redirect &&
        a.map_state == IsViewable && a.width > 50)
      found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool is_within(Display* d, ::Window w, ::Window top) {
  for (int depth = 0; w != 0 && depth < 32; ++depth) {
    if (w == top) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    if (parent == root) return false;
    w = parent;
  }
  return false;
}

TEST_F(GtkChannel, AConfirmationTakesTheKeyboardAndEscapeCancelsIt) {
  std::mutex mu;
  std::optional<Json> answer;
  std::atomic<bool> done = false, dialog_focused = false, dialog_seen = false;

  ShellBuilder b = channel_shell(CONFIRM_SCRIPT);
  b.dialogs = true;
  b.make_command_handler = [&](Shell& shell) -> CommandHandler {
    auto app = shell.handle();
    return [&, app](CommandRequest req) {
      if (req.name != "report") return false;
      std::lock_guard lock(mu);
      answer = req.args;
      app->request_exit(0);
      return true;
    };
  };
  std::thread keyboard;
  b.setup = [&](Shell& shell) -> tvl::Status {
    keyboard = std::thread([app = shell.handle(), &done, &dialog_focused, &dialog_seen] {
      Display* d = XOpenDisplay(nullptr);
      if (d == nullptr) return (void)app->request_exit(3);
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
      ::Window main_window = 0, dialog = 0;
      for (int i = 0; i < 300 && !done && dialog == 0; ++i) {
        std::this_thread::sleep_for(100ms);
        if (main_window == 0) main_window = other_top_level(d, 0);
        if (main_window != 0) dialog = other_top_level(d, main_window);
      }
      dialog_seen = dialog != 0;
      // What the user types goes where the focus is, wherever the pointer rests.
      for (int i = 0; i < 50 && dialog != 0 && !dialog_focused; ++i) {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        dialog_focused = is_within(d, focus, dialog);
        if (!dialog_focused) std::this_thread::sleep_for(100ms);
      }
      if (dialog != 0) {
        const KeyCode escape = XKeysymToKeycode(d, XK_Escape);
        XTestFakeKeyEvent(d, escape, True, CurrentTime);
        XTestFakeKeyEvent(d, escape, False, CurrentTime);
        XFlush(d);
      }
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(100ms);
      XCloseDisplay(d);
      if (!done.exchange(true)) app->request_exit(3);
    });
    return {};
  };

  auto code = run_shell(std::move(b));
  done = true;
  keyboard.join();
  ASSERT_TRUE(code) << code.error().full();
  ASSERT_TRUE(dialog_seen) << "no confirmation window came up";
  EXPECT_TRUE(dialog_focused) << "the confirmation came up without the keyboard focus";
  ASSERT_EQ(*code, 0) << "Escape did not answer the confirmation";
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["value"], false);
}

}  // namespace
