#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "platform/app_handle.hpp"
#include "platform/command.hpp"
#include "platform/single_instance.hpp"

namespace tvl::platform {

// A picture as raw RGBA pixels, four bytes per pixel, rows from the top.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowConfig {
  std::string label;
  std::string url;  // start page among the assets
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  bool center = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
};

// One file of the front end as the window loads it. A body stored brotli-compressed is sent so to
// a client that accepts it and decompressed for every other.
struct Asset {
  std::string mime_type;
  std::string body;
  bool brotli = false;
  std::size_t size = 0;  // the decompressed size when `brotli`
};

// The body as it was before compression.
Result<std::string> plain_body(const Asset& asset);
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// Everything the shell needs to build the application (its "context").
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // also keys the single-instance guard
  std::string content_security_policy;
  std::vector<WindowConfig> windows;
  AssetResolver assets;
};

class Shell;

// One window of the application. Used on the main loop only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Shell& shell() = 0;
  virtual Status unminimize() = 0;
  virtual Status minimize() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status set_icon(const Icon& icon) = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed };

// A window event as the window-event handler sees it; a close request can be vetoed.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

// State the application hands to the shell so that commands and handlers can take it, one value
// per type.
class StateRegistry {
 public:
  // False when a value of this type is already managed; the first one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return items_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The managed value of this type, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

// The notification-area icon with its menu; the handlers run on the main loop.
struct TraySpec {
  std::string id;
  Icon icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;        // off: only a right click opens the menu
  std::function<void(Shell&)> on_click;  // the left button released over the icon
  std::function<void(Shell&, const std::string& item_id)> on_menu;
};

// The running application as the back end sees it. The AppHandle operations work from any
// thread; everything else is for the main loop.
class Shell : public AppHandle {
 public:
  Shell(AppConfig config, std::vector<std::string> args);

  // Runs `task` on the main loop, after the tasks posted before it. Dropped once the loop ended.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  virtual Window* get_window(std::string_view label) = 0;
  virtual Status create_tray(TraySpec tray) = 0;
  // Whether the tray icon is on screen now, docked in a notification area. A desktop may have
  // none, and one can come or go at any time.
  virtual bool tray_icon_shown() const = 0;

  StateRegistry& state() { return state_; }
  const AppConfig& config() const { return config_; }
  // The program's command line, its own path first.
  const std::vector<std::string>& args() const { return args_; }

  // AppHandle: the window operations act on "main", inline on the main loop and posted to it
  // from other threads (a posted one cannot report its outcome).
  Status unminimize_main() override;
  Status show_main() override;
  Status hide_main() override;
  Status set_focus_main() override;
  std::filesystem::path resource_dir() const override;
  std::string version() const override { return config_.version; }

  // The application handle for state and tasks, which may outlive the shell: once the shell is
  // gone its operations fail or do nothing.
  std::shared_ptr<AppHandle> handle() const { return handle_; }

 protected:
  // A backend calls this before it starts to go away.
  void detach_handle();

 private:
  Status on_main_window(Status (Window::*op)());

  AppConfig config_;
  std::vector<std::string> args_;
  StateRegistry state_;
  std::shared_ptr<AppHandle> handle_;
};

// What a client of the bridge shell may hold before it has shown the token; tests narrow them.
struct BridgeLimits {
  // For a request's head, from the moment the server waits for it; also the whole time a refused
  // request's connection is drained.
  std::chrono::milliseconds head_deadline{5000};
  // Connections that have not shown the token (waiting for a head, or on a public or refused
  // request); beyond them, the one that has waited longest is closed.
  std::size_t unproven_connections = 512;
};

// What the program installs before the shell runs.
struct ShellBuilder {
  AppConfig config;
  std::optional<std::vector<std::string>> args;  // the process's own command line when absent
  std::function<void(Shell&, SecondInstance)> on_second_instance;  // on the main loop
  bool dialogs = false;                                            // message boxes, folder picker
  bool notifications = false;
  std::function<Status(Shell&)> setup;  // once, on the main loop, after the windows exist
  std::function<void(Window&, WindowEvent&)> on_window_event;
  // On the main loop when SIGTERM or SIGINT asks the application to end; without it the
  // application ends with 0. A further signal ends the program at once.
  std::function<void(Shell&)> on_end_signal;
  // Gives the handler of every command of the page once the shell exists; requests reach it on the
  // main loop. A name it does not handle gets the shell's unknown-command error.
  std::function<CommandHandler(Shell&)> make_command_handler;
  BridgeLimits bridge_limits;  // the bridge shell only
};

// Exit code after a failed set-up step, as an aborted program would end.
inline constexpr int SETUP_FAILED_EXIT_CODE = 101;

// Builds and runs the application on the calling thread, which becomes the main thread, with the
// backend that $TVL_SHELL names. A later start hands itself to the running instance and gives 0 at
// once. A failed set-up writes "Failed to setup app: error encountered during setup hook: <text>"
// to standard error and gives SETUP_FAILED_EXIT_CODE. Otherwise gives the code of the exit request.
// While it runs, SIGTERM and SIGINT are taken on the main loop. An error means the application
// could not be built.
Result<int> run_shell(ShellBuilder builder);

// The command line of this process as the system holds it, the program first.
std::vector<std::string> process_arguments();

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it to end.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace tvl::platform
