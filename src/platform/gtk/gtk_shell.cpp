// The desktop shell on GTK 3: one GtkWindow per configured window, each filled by a WebKit view
// that loads the embedded front end from the "tvl" URI scheme and talks to the back end over the
// script message handler "tvl".
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/json.hpp"
#include "platform/page_protocol.hpp"
#include "platform/shell_backend.hpp"

namespace tvl::platform::detail {

namespace {

using json::Json;

constexpr char SCHEME[] = "tvl";
constexpr std::string_view ORIGIN = "tvl://app/";

// The pixels as a pixbuf that owns a copy of them.
Result<GdkPixbuf*> pixbuf_from_icon(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return fail("invalid icon: size does not match its pixels");
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  if (pixbuf == nullptr) return fail("invalid icon");
  return pixbuf;
}

// The script that hands a value to the page; every piece is JSON, so no text of ours can break out.
std::string reply_script(const Json& id, bool ok, std::string_view value_json) {
  return "window.__tvl && window.__tvl.reply(" + json::dump_compact(id) + ", " + (ok ? "true" : "false") +
         ", " + std::string(value_json) + ")";
}

// Events on their way to the page, queued from any thread and handed over on the main loop in
// batches, a script each, one at a time: a burst (a Resume All over a long history) is a few
// hundred evaluations instead of one per record, and the page takes the next only once it has run
// the last. A page that falls too far behind loses what waits and is told to read the state again.
class PageEvents {
 public:
  // A batch is one task of the page, which answers nothing else meanwhile.
  static constexpr std::size_t MAX_BATCH_BYTES = 256 * 1024;
  // As the bridge's event streams: room for a burst of some 25,000 records of the usual size.
  static constexpr std::size_t MAX_QUEUED_BYTES = 16 * 1024 * 1024;

  // Queues one event; true when the main loop is to be woken to hand it over.
  bool push(std::string_view name, const Json& payload) {
    std::string item =
        "[" + json::dump_compact(Json(std::string(name))) + "," + json::dump_compact(payload) + "]";
    std::deque<std::string> dropped;  // freed once the lock is let go
    std::lock_guard lock(mu_);
    if (bytes_ + item.size() + 1 > MAX_QUEUED_BYTES) {
      dropped.swap(batches_);
      bytes_ = 0;
      missed_ = true;
    } else {
      if (batches_.empty() || batches_.back().size() + item.size() + 1 > MAX_BATCH_BYTES) {
        batches_.emplace_back(BATCH_HEAD);
        bytes_ += BATCH_HEAD.size();
      } else {
        batches_.back() += ',';
        ++bytes_;
      }
      batches_.back() += item;
      bytes_ += item.size();
    }
    const bool wake = !woken_;
    woken_ = true;
    return wake;
  }

  // The script of the next batch, or empty once nothing waits; until then the caller owes the
  // queue another take.
  std::string take() {
    std::string script;
    std::lock_guard lock(mu_);
    if (missed_) {
      script = MISSED;
      missed_ = false;
    }
    if (!batches_.empty()) {
      std::string batch = std::move(batches_.front());
      batches_.pop_front();
      bytes_ -= batch.size();
      batch += "])";
      script = script.empty() ? std::move(batch) : script + ";" + batch;
    }
    if (script.empty()) woken_ = false;
    return script;
  }

 private:
  // Every piece is JSON, so no text of an event can break out of the script.
  static constexpr std::string_view BATCH_HEAD = "window.__tvl && window.__tvl.events([";
  static constexpr std::string_view MISSED = "window.__tvl && window.__tvl.missed()";

  std::mutex mu_;
  std::deque<std::string> batches_;
  std::size_t bytes_ = 0;
  bool missed_ = false;
  // A take is due: a wake is posted, or a batch runs in the page.
  bool woken_ = false;
};

class GtkShell;

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkShell& shell, const WindowConfig& config);
  ~GtkShellWindow() override {
    // A batch still running in the page finds no window when it ends.
    g_object_set_data(G_OBJECT(view_), WINDOW_KEY, nullptr);
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  const std::string& label() const override { return label_; }
  Shell& shell() override;
  Status unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Status minimize() override {
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  Status show() override {
    gtk_widget_show(window_);
    return {};
  }
  Status hide() override {
    gtk_widget_hide(window_);
    return {};
  }
  bool visible() const { return gtk_widget_get_visible(window_); }
  Status set_focus() override {
    // Only a window on the screen can take the keyboard.
    if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Status toggle_maximize() override {
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
    return {};
  }
  Status set_icon(const Icon& icon) override {
    TVL_TRY_ASSIGN(GdkPixbuf * pixbuf, pixbuf_from_icon(icon));
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    return {};
  }

  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // A batch of events; the shell hands over the next one once the page has run it.
  void run_events(const std::string& script) {
    events_running_ = true;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, &GtkShellWindow::on_events_run, nullptr);
  }
  bool events_running() const { return events_running_; }

  // The window manager's move, started from the last press of a button in the page.
  void begin_drag() {
    if (press_button_ == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(press_button_), press_x_, press_y_,
                               press_time_);
  }

  GtkWindow* gtk_window() { return GTK_WINDOW(window_); }

  // Whether the view shows the application's own page; no other page gets the channel.
  bool on_own_page() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && std::string_view(uri).starts_with(ORIGIN);
  }

 private:
  static constexpr char WINDOW_KEY[] = "tvl-window";

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_events_run(GObject* view, GAsyncResult* result, gpointer);
  // The view never leaves the application's pages: other addresses open through commands.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        std::string_view(uri).starts_with(ORIGIN))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // A desktop window has no Back, Forward, Stop or Reload; a text field keeps its editing menu.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) {
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    w->press_button_ = event->button;
    w->press_x_ = static_cast<int>(event->x_root);
    w->press_y_ = static_cast<int>(event->y_root);
    w->press_time_ = event->time;
    return FALSE;  // the page gets the press as well
  }

  GtkShell& shell_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  guint press_button_ = 0;
  int press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  bool events_running_ = false;
};

// The main loop's tasks. Shared with whatever may post after the shell is gone (a reply from a
// worker thread): once the loop has ended, posted tasks are dropped without running.
struct TaskQueue {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
  bool ended = false;
  std::optional<int> exit_code;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  ~TaskQueue() { g_main_loop_unref(loop); }

  void post(std::function<void()> task, const std::shared_ptr<TaskQueue>& self) {
    {
      std::lock_guard lock(mu);
      if (!ended && !exit_code) {
        tasks.push_back(std::move(task));
        if (!scheduled) {
          scheduled = true;
          g_idle_add_full(G_PRIORITY_DEFAULT, &TaskQueue::drain, new std::shared_ptr<TaskQueue>(self),
                          [](gpointer p) { delete static_cast<std::shared_ptr<TaskQueue>*>(p); });
        }
        return;
      }
    }
    // Destroyed outside the lock: a task's captures may post or reply when they go.
    task = nullptr;
  }

  void quit(int code) {
    {
      std::lock_guard lock(mu);
      if (!exit_code) exit_code = code;
    }
    g_main_loop_quit(loop);
  }

  int run() {
    bool early;
    {
      std::lock_guard lock(mu);
      early = exit_code.has_value();
    }
    if (!early) g_main_loop_run(loop);
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mu);
    ended = true;
    dropped.swap(tasks);
    return exit_code.value_or(0);
  }

  static gboolean drain(gpointer data) {
    TaskQueue& q = **static_cast<std::shared_ptr<TaskQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(q.mu);
      batch.swap(q.tasks);
      q.scheduled = false;
    }
    for (auto& task : batch) {
      {
        std::lock_guard lock(q.mu);
        // An exit asked for before the loop ran is seen here.
        if (q.exit_code) {
          g_main_loop_quit(q.loop);
          break;
        }
      }
      task();
    }
    return G_SOURCE_REMOVE;
  }
};

class GtkShell final : public Shell {
 public:
  GtkShell(ShellBuilder& builder, std::vector<std::string> args)
      : Shell(builder.config, std::move(args)), builder_(builder), thread_(std::this_thread::get_id()) {
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, SCHEME, &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
  }

  ~GtkShell() override {
    if (end_watch_ != 0) g_source_remove(end_watch_);
    detach_handle();
    windows_.clear();
    tray_menu_.reset();
    if (tray_icon_ != nullptr) g_object_unref(tray_icon_);
    if (notifier_ != nullptr) g_object_unref(notifier_);
    g_object_unref(context_);
  }

  void post(std::function<void()> task) override { queue_->post(std::move(task), queue_); }

  bool on_main_thread() const override { return std::this_thread::get_id() == thread_; }

  Window* get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  Status create_tray(TraySpec tray) override {
    TVL_TRY_ASSIGN(GdkPixbuf * pixbuf, pixbuf_from_icon(tray.icon));
    if (tray_icon_ != nullptr) g_object_unref(tray_icon_);
    tray_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_tooltip_text(tray_icon_, tray.tooltip.c_str());
    gtk_status_icon_set_title(tray_icon_, tray.tooltip.c_str());
    gtk_status_icon_set_visible(tray_icon_, TRUE);
    // "activate" comes with the press of the left button; a click acts on its release.
    g_signal_connect(tray_icon_, "activate", G_CALLBACK(&GtkShell::on_tray_activate), this);
    g_signal_connect(tray_icon_, "button-release-event", G_CALLBACK(&GtkShell::on_tray_release), this);
    g_signal_connect(tray_icon_, "popup-menu", G_CALLBACK(&GtkShell::on_tray_popup), this);
    g_signal_connect(tray_icon_, "notify::embedded", G_CALLBACK(&GtkShell::on_tray_embedded), this);
    tray_ = std::move(tray);
    build_tray_menu();
    return {};
  }

  bool tray_icon_shown() const override {
    return tray_icon_ != nullptr && gtk_status_icon_is_embedded(tray_icon_);
  }

  Status emit(std::string_view event, std::string_view json_payload) override {
    if (event.empty()) return fail("invalid event name");
    // Parsed again so that only a JSON value reaches the page's script.
    TVL_TRY_ASSIGN(Json payload, json::parse_strict(json_payload));
    if (events_.push(event, payload)) post([this] { deliver_events(); });
    return {};
  }

  // Hands the page the next batch of events, unless it still runs one.
  void deliver_events() {
    auto* w = main_window();
    if (w != nullptr && w->events_running()) return;
    std::string script = events_.take();
    if (script.empty()) return;
    if (w != nullptr) return w->run_events(script);
    // No page to give them to.
    while (!events_.take().empty()) {
    }
  }

  void request_exit(int code) override { queue_->quit(code); }

  void second_instance(SecondInstance other) {
    post([this, other = std::move(other)] {
      if (builder_.on_second_instance) builder_.on_second_instance(*this, other);
    });
  }

  // Taken on the main loop like any other event of it.
  void watch_end_signals(EndSignals& signals) {
    end_signals_ = &signals;
    end_watch_ = g_unix_fd_add(signals.fd(), G_IO_IN, &GtkShell::on_end_signals, this);
  }

  int run() {
    post([this] { start_up(); });
    return queue_->run();
  }

  void detach() { detach_handle(); }

  // The window-manager's close and the page's close button ask the handler first.
  void close_request(const std::string& label) {
    Window* w = get_window(label);
    if (w == nullptr || !deliver_close_request(builder_, *w)) return;
    windows_.erase(label);
    if (windows_.empty()) request_exit(0);
    // The batch that ran in its page, if any, has gone with it.
    deliver_events();
  }

  WebKitWebView* new_view(GtkShellWindow* window) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::tvl", G_CALLBACK(&GtkShell::on_script_message),
                     window);
    webkit_user_content_manager_register_script_message_handler(content, "tvl");
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    return view;
  }

 private:
  GtkShellWindow* main_window() { return static_cast<GtkShellWindow*>(get_window("main")); }

  void start_up() {
    if (builder_.make_command_handler) command_handler_ = builder_.make_command_handler(*this);
    for (const auto& wc : config().windows) {
      windows_.emplace(wc.label, std::make_unique<GtkShellWindow>(*this, wc));
    }
    if (!run_setup_step(builder_, *this)) request_exit(SETUP_FAILED_EXIT_CODE);
  }

  static gboolean on_end_signals(gint, GIOCondition, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    deliver_end_signal(shell->builder_, *shell, *shell->end_signals_);
    return G_SOURCE_CONTINUE;
  }

  // --- the front end's files ------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path == nullptr ? "" : raw_path;
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<Asset> found;
    // Only the application's own origin holds files.
    if (uri.starts_with(ORIGIN) && config().assets) found = config().assets(path.substr(1));
    std::string body;
    std::string mime = "application/json";
    guint status = 200;
    if (found) {
      auto plain = plain_body(*found);
      if (plain) {
        body = std::move(*plain);
        mime = found->mime_type;
      } else {
        status = 500;
        body = json::dump_compact(Json{{"error", "asset " + path.substr(1) + ": " + plain.error().outer()}});
      }
    } else {
      status = 404;
      body = json::dump_compact(Json{{"error", "not found"}});
    }
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", config().content_security_policy.c_str());
    if (path == "/index.html") soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // --- messages from the page -----------------------------------------------------------------

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer window) {
    auto* w = static_cast<GtkShellWindow*>(window);
    if (!w->on_own_page()) {
      std::fputs("tvl: a message from a page that is not the application's was ignored\n", stderr);
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      std::fputs("tvl: a page message that is not a string was ignored\n", stderr);
      return;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text == nullptr ? "" : text;
    g_free(text);
    // Handled from our own queue, not inside WebKit's signal, since dialogs may follow.
    auto& shell = static_cast<GtkShell&>(w->shell());
    shell.post([&shell, label = w->label(), message = std::move(message)] { shell.message(label, message); });
  }

  void reply(const std::string& label, const Json& id, Result<Answer> value) {
    auto* w = static_cast<GtkShellWindow*>(get_window(label));
    if (w == nullptr) return;
    if (value) {
      w->run_script(reply_script(id, true, take_answer_text(*value)));
    } else {
      w->run_script(reply_script(id, false, json::dump_compact(Json(value.error().outer()))));
    }
  }

  void message(const std::string& label, const std::string& text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("id") || !(*parsed)["id"].is_number_integer()) {
      std::fputs("tvl: a page message without a numeric id was ignored\n", stderr);
      return;
    }
    const Json& msg = *parsed;
    Json id = msg["id"];
    std::string kind = msg.value("kind", std::string());
    if (kind == "invoke") {
      if (!msg.contains("command") || !msg["command"].is_string())
        return reply(label, id, fail("invalid message: no command name"));
      invoke(label, id, msg["command"].get<std::string>(), msg.contains("args") ? msg["args"] : Json());
    } else if (kind == "shell") {
      if (!msg.contains("facility") || !msg["facility"].is_string())
        return reply(label, id, fail("invalid message: no facility name"));
      facility(label, id, msg["facility"].get<std::string>(), msg.contains("body") ? msg["body"] : Json());
    } else {
      reply(label, id, fail("invalid message kind `" + kind + "`"));
    }
  }

  void invoke(const std::string& label, const Json& id, const std::string& name, Json args) {
    auto taken = page_protocol::command_arguments(name, std::move(args));
    if (!taken) return reply(label, id, fail(taken.error()));
    CommandRequest request;
    request.name = name;
    request.args = std::move(*taken);
    // Replies may come from any thread, also after the shell has gone; the view is for the main
    // loop only, so they go through the queue, which drops them once the shell is gone.
    request.reply =
        page_protocol::reply_once([queue = queue_, shell = this, label, id](Result<Answer> value) {
          queue->post([shell, label, id,
                       value = std::move(value)]() mutable { shell->reply(label, id, std::move(value)); },
                      queue);
        });
    page_protocol::dispatch(command_handler_, std::move(request));
  }

  struct DialogAnswer {
    GtkShell* shell;
    std::string label;
    Json id;
    bool folder;
  };

  static void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogAnswer> answer(static_cast<DialogAnswer*>(data));
    Json value;
    if (answer->folder) {
      if (response == GTK_RESPONSE_ACCEPT) {
        char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (chosen != nullptr) value = std::string(chosen);
        g_free(chosen);
      }
    } else {
      value = response == GTK_RESPONSE_OK;
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    answer->shell->reply(answer->label, answer->id, value);
  }

  static gboolean on_dialog_mapped(GtkWidget* dialog, GdkEvent*, gpointer) {
    gtk_window_present_with_time(GTK_WINDOW(dialog), GDK_CURRENT_TIME);
    return FALSE;
  }

  void show_dialog(GtkWidget* dialog, const std::string& label, const Json& id, bool folder) {
    auto* answer = new DialogAnswer{this, label, id, folder};
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkShell::on_dialog_response), answer);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // It takes the keyboard once it is on screen, so that Escape reaches it as its Cancel; a
    // window manager would give it the focus, a bare X server does not.
    g_signal_connect(dialog, "map-event", G_CALLBACK(&GtkShell::on_dialog_mapped), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  Status notify(const std::string& title, const std::string& body) {
    if (notifier_ == nullptr) {
      const std::string& app_id = config().identifier;
      if (!g_application_id_is_valid(app_id.c_str()))
        return fail("notifications need a valid application id");
      // Not unique: the single-instance guard already decides who runs.
      notifier_ = g_application_new(app_id.c_str(), G_APPLICATION_NON_UNIQUE);
    }
    if (!g_application_get_is_registered(notifier_)) {
      GError* error = nullptr;
      if (!g_application_register(notifier_, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("notifications are unavailable: " + text);
      }
    }
    GNotification* n = g_notification_new(title.c_str());
    if (!body.empty()) g_notification_set_body(n, body.c_str());
    g_application_send_notification(notifier_, nullptr, n);
    g_object_unref(n);
    return {};
  }

  void facility(const std::string& label, const Json& id, const std::string& name, const Json& body) {
    auto call = page_protocol::read_facility_call(name, body, builder_);
    if (!call) return reply(label, id, fail(call.error().error));
    auto* w = static_cast<GtkShellWindow*>(get_window(label));
    using page_protocol::Facility;
    switch (call->facility) {
      case Facility::folder_picker: {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            call->title.empty() ? "Select folder" : call->title.c_str(), w ? w->gtk_window() : nullptr,
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
            GTK_RESPONSE_ACCEPT, nullptr);
        if (!call->default_path.empty())
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), call->default_path.c_str());
        return show_dialog(dialog, label, id, true);
      }
      case Facility::message_dialog: {
        GtkWidget* dialog =
            gtk_message_dialog_new(w ? w->gtk_window() : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                   GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL, "%s", call->title.c_str());
        if (!call->message.empty())
          gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", call->message.c_str());
        return show_dialog(dialog, label, id, false);
      }
      case Facility::notification_permission:
        return reply(label, id, Json(page_protocol::NOTIFICATION_PERMISSION));
      case Facility::notification: {
        auto shown = notify(call->title, call->message);
        if (!shown) return reply(label, id, fail(shown.error().outer()));
        return reply(label, id, Json());
      }
      case Facility::app_version:
        return reply(label, id, Json(config().version));
      case Facility::clipboard:
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), call->text.c_str(),
                               static_cast<gint>(call->text.size()));
        return reply(label, id, Json());
      case Facility::minimize:
      case Facility::toggle_maximize:
      case Facility::start_drag:
      case Facility::close:
        if (w == nullptr) return reply(label, id, fail(page_protocol::window_not_found(label)));
        if (call->facility == Facility::minimize) (void)w->minimize();
        if (call->facility == Facility::toggle_maximize) (void)w->toggle_maximize();
        if (call->facility == Facility::start_drag) w->begin_drag();
        // Answered first: a close may take the window and its page away.
        reply(label, id, Json());
        if (call->facility == Facility::close) close_request(label);
        return;
    }
  }

  // --- tray -----------------------------------------------------------------------------------

  struct MenuDeleter {
    void operator()(GtkWidget* menu) const { gtk_widget_destroy(menu); }
  };

  void build_tray_menu() {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : tray_->menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(entry), "tvl-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(&GtkShell::on_tray_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    tray_menu_.reset(menu);
  }

  void popup_tray_menu(guint button, guint32 time) {
    if (!tray_menu_) return;
    gtk_menu_popup(GTK_MENU(tray_menu_.get()), nullptr, nullptr, gtk_status_icon_position_menu, tray_icon_,
                   button, time);
  }

  static void on_tray_activate(GtkStatusIcon*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->tray_ && shell->tray_->menu_on_left_click)
      shell->popup_tray_menu(1, gtk_get_current_event_time());
  }

  static gboolean on_tray_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (event->type == GDK_BUTTON_RELEASE && event->button == 1 && shell->tray_ &&
        !shell->tray_->menu_on_left_click && shell->tray_->on_click)
      shell->tray_->on_click(*shell);
    return FALSE;
  }

  static void on_tray_popup(GtkStatusIcon*, guint button, guint time, gpointer self) {
    static_cast<GtkShell*>(self)->popup_tray_menu(button, time);
  }

  // With the notification area gone, a hidden window would have no way back: it is shown again.
  static void on_tray_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer self) {
    if (gtk_status_icon_is_embedded(icon)) return;
    auto* w = static_cast<GtkShell*>(self)->main_window();
    if (w == nullptr || w->visible()) return;
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
  }

  static void on_tray_item(GtkMenuItem* item, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tvl-id"));
    if (id != nullptr && shell->tray_ && shell->tray_->on_menu) shell->tray_->on_menu(*shell, id);
  }

  ShellBuilder& builder_;
  std::thread::id thread_;
  std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>();
  PageEvents events_;
  WebKitWebContext* context_ = nullptr;

  // Main loop only.
  std::map<std::string, std::unique_ptr<GtkShellWindow>> windows_;
  CommandHandler command_handler_;
  std::optional<TraySpec> tray_;
  GtkStatusIcon* tray_icon_ = nullptr;
  std::unique_ptr<GtkWidget, MenuDeleter> tray_menu_;
  GApplication* notifier_ = nullptr;
  EndSignals* end_signals_ = nullptr;
  guint end_watch_ = 0;
};

GtkShellWindow::GtkShellWindow(GtkShell& shell, const WindowConfig& config)
    : shell_(shell), label_(config.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_accept_focus(win, TRUE);
  gtk_window_set_focus_on_map(win, config.focused);
  if (config.maximized) gtk_window_maximize(win);
  if (config.fullscreen) gtk_window_fullscreen(win);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);

  view_ = shell.new_view(this);
  g_object_set_data(G_OBJECT(view_), WINDOW_KEY, this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShellWindow::on_context_menu), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  std::string url = std::string(ORIGIN) + (config.url.empty() ? "index.html" : config.url);
  webkit_web_view_load_uri(view_, url.c_str());
  if (config.visible) {
    gtk_widget_show(window_);
    if (config.focused) gtk_window_present(win);
  }
}

Shell& GtkShellWindow::shell() {
  return shell_;
}

void GtkShellWindow::on_events_run(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  g_clear_error(&error);
  auto* w = static_cast<GtkShellWindow*>(g_object_get_data(view, WINDOW_KEY));
  if (w == nullptr) return;
  w->events_running_ = false;
  static_cast<GtkShell&>(w->shell()).deliver_events();
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // The window goes only through the shell, which may keep it (hidden to the tray).
  w->shell_.post([shell = &w->shell_, label = w->label_] { shell->close_request(label); });
  return TRUE;
}

}  // namespace

Result<int> run_gtk_shell(ShellBuilder& builder, std::vector<std::string> args,
                          std::unique_ptr<SingleInstanceGuard> guard, EndSignals& signals) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("cannot open the display `") + (display ? display : "") +
                "`; without a window system start with TVL_SHELL=bridge");
  }
  auto shell = std::make_unique<GtkShell>(builder, std::move(args));
  GtkShell* target = shell.get();
  shell->watch_end_signals(signals);
  guard->listen([target](SecondInstance other) { target->second_instance(std::move(other)); });
  int code = shell->run();
  // The guard's thread posts to the shell, so it goes first; tasks still holding the handle
  // find it detached from here on.
  guard.reset();
  shell->detach();
  return code;
}

}  // namespace tvl::platform::detail
