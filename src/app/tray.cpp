#include "app/tray.hpp"

#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "engine/control.hpp"
#include "engine/runtime.hpp"
#include "engine/state.hpp"

namespace tvl::app {
namespace {

// The bulk changes run as tasks, as the page's commands for them do: over a long history they take
// too long for the main loop. Their errors are not reported.
void run_off_the_loop(platform::Shell& app, Status (*work)(const engine::AppState&)) {
  auto state = app.state().get<engine::AppState>();
  if (!state) return;
  engine::Runtime::spawn([state = engine::clone_app_state(*state), work] { (void)work(state); }).detach();
}

}  // namespace

std::vector<platform::TrayMenuItem> tray_menu_items() {
  return {{std::string(TRAY_OPEN), "Open Tovrel Download Manager"},
          {std::string(TRAY_PAUSE_ALL), "Pause all downloads"},
          {std::string(TRAY_RESUME_ALL), "Resume queued/paused"},
          {std::string(TRAY_BROWSER), "Browser integration"},
          {std::string(TRAY_QUIT), "Quit"}};
}

platform::TraySpec tray_spec() {
  platform::TraySpec tray;
  tray.id = std::string(TRAY_ID);
  tray.icon = app_icon();
  tray.tooltip = std::string(TRAY_TOOLTIP);
  tray.menu = tray_menu_items();
  // A left click brings the window back; the menu is for the right button.
  tray.menu_on_left_click = false;
  tray.on_click = [](platform::Shell& app) {
    on_tray_icon_event(
        app, {TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up});
  };
  tray.on_menu = [](platform::Shell& app, const std::string& id) { on_tray_menu_event(app, id); };
  return tray;
}

Status build_tray(platform::Shell& app) {
  return app.create_tray(tray_spec());
}

void on_tray_icon_event(platform::Shell& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
      event.state == TrayIconEvent::ButtonState::up) {
    show_main_window(app);
  }
}

void on_tray_menu_event(platform::Shell& app, std::string_view id) {
  if (id == TRAY_OPEN) {
    show_main_window(app);
  } else if (id == TRAY_PAUSE_ALL) {
    run_off_the_loop(app, engine::pause_active_downloads);
  } else if (id == TRAY_RESUME_ALL) {
    run_off_the_loop(app, engine::resume_stopped_downloads);
  } else if (id == TRAY_BROWSER) {
    show_main_window(app);
    (void)app.emit(OPEN_BROWSER_SETTINGS_EVENT, "null");
  } else if (id == TRAY_QUIT) {
    quit_application(app);
  }
}

}  // namespace tvl::app
