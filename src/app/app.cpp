#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "platform/embedded_assets.hpp"
#include "settings/settings.hpp"

namespace tvl::app {

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;
std::optional<platform::Asset> frontend_asset(std::string_view path) {
  const platform::EmbeddedAsset* asset = platform::find_embedded_asset(path);
  if (asset == nullptr) return std::nullopt;
  return platform::Asset{std::string(asset->mime_type), std::string(asset->brotli), true, asset->size};
}

}  // namespace

platform::WindowConfig main_window_config() {
  platform::WindowConfig w;
  w.label = std::string(MAIN_WINDOW_LABEL);
  w.url = "index.html";
  w.title = std::string(PRODUCT_NAME);
  w.width = 1440;
  w.height = 860;
  w.min_width = 1040;
  w.min_height = 680;
  w.center = true;
  // The front end draws its own title bar.
  w.decorations = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.visible = true;
  w.focused = true;
  w.fullscreen = w.maximized = w.transparent = w.always_on_top = w.skip_taskbar = false;
  w.shadow = true;
  return w;
}

platform::AppConfig app_config() {
  platform::AppConfig c;
  c.product_name = std::string(PRODUCT_NAME);
  c.version = std::string(APP_VERSION);
  c.identifier = std::string(APP_IDENTIFIER);
  c.content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "connect-src 'self' ipc: http://ipc.localhost";
  c.windows = {main_window_config()};
  c.assets = frontend_asset;
  return c;
}

void on_second_instance(platform::Shell& app, const platform::SecondInstance&) {
  show_main_window(app);
}

platform::Window* get_main_window(platform::Shell& app) {
  return app.get_window(MAIN_WINDOW_LABEL);
}

void show_main_window(platform::AppHandle& app) {
  (void)app.unminimize_main();
  (void)app.show_main();
  (void)app.set_focus_main();
}

void quit_application(platform::Shell& app) {
  app.request_exit(0);
}

void on_window_event(platform::Window& window, platform::WindowEvent& event) {
  if (event.kind() != platform::WindowEventKind::CloseRequested) return;
  auto state = window.shell().state().get<engine::AppState>();
  if (!state) {
    // The set-up step registers the state before any window event can arrive.
    std::fputs("window event before the application state was registered\n", stderr);
    std::abort();
  }
  // Read at every close, so a changed setting counts without a restart.
  if (settings::settings_snapshot(*state->settings).close_to_tray) {
    event.prevent_close();
    // Hidden only while the tray icon is there to bring it back: a desktop without a notification
    // area would leave it unreachable, so there it goes to the taskbar instead.
    if (window.shell().tray_icon_shown())
      (void)window.hide();
    else
      (void)window.minimize();
    return;
  }
  window.shell().request_exit(0);
}

int app_main() {
  platform::ShellBuilder builder;
  builder.on_second_instance = on_second_instance;
  builder.dialogs = true;
  builder.notifications = true;
  builder.setup = app_setup;
  builder.on_window_event = on_window_event;
  builder.on_end_signal = quit_application;

  builder.make_command_handler = [](platform::Shell& shell) {
    // Commands take the state that the set-up step registered with the shell.
    return Dispatcher(CommandTable::standard(), [&shell] { return shell.state().get<engine::AppState>(); })
        .handler();
  };

  bool context_built = false;
  auto spawned = platform::run_on_thread_with_stack(CONTEXT_STACK_BYTES, [&] {
    try {
      builder.config = app_config();
      context_built = true;
    } catch (const std::exception&) {
    }
  });
  if (!spawned) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return platform::SETUP_FAILED_EXIT_CODE;
  }
  if (!context_built) {
    std::fputs("the generated application context failed during creation\n", stderr);
    return platform::SETUP_FAILED_EXIT_CODE;
  }

  auto code = platform::run_shell(std::move(builder));
  if (!code) {
    std::string line = "error while running " + std::string(PRODUCT_NAME) + ": " + code.error().full() + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  return *code;
}

}  // namespace tvl::app
