#pragma once

#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/shell.hpp"

namespace tvl::app {

inline constexpr std::string_view TRAY_ID = "tvl-tray";
inline constexpr std::string_view TRAY_TOOLTIP = "Tovrel Download Manager";
inline constexpr std::string_view OPEN_BROWSER_SETTINGS_EVENT = "open-browser-settings";

// Menu item ids.
inline constexpr std::string_view TRAY_OPEN = "open";
inline constexpr std::string_view TRAY_PAUSE_ALL = "pause_all";
inline constexpr std::string_view TRAY_RESUME_ALL = "resume_all";
inline constexpr std::string_view TRAY_BROWSER = "browser";
inline constexpr std::string_view TRAY_QUIT = "quit";

// A pointer event on the tray icon.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { down, up };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

// The five items in menu order.
std::vector<platform::TrayMenuItem> tray_menu_items();

// The tray as the shell builds it, with both handlers installed.
platform::TraySpec tray_spec();

// Builds the tray icon with its menu; an error ends start-up.
Status build_tray(platform::Shell& app);

// Only the left button's release brings the main window forward; everything else is ignored.
void on_tray_icon_event(platform::Shell& app, const TrayIconEvent& event);

// open, pause_all, resume_all, browser, quit; other ids do nothing. Errors are not reported.
void on_tray_menu_event(platform::Shell& app, std::string_view id);

}  // namespace tvl::app
