/*
 * Keeps the simulated window's state as plain flags that each call changes the way a real window's
 * would, drawing nothing; state() reports them for GET /shell/window.
 */
#include "platform/bridge/bridge_window.hpp"

namespace tvl::platform::bridge {

// A window that starts hidden never starts focused, whatever the config asks.
BridgeWindow::BridgeWindow(Shell& shell, const WindowConfig& config)
    : shell_(shell),
      label_(config.label),
      title_(config.title),
      visible_(config.visible),
      focused_(config.visible && config.focused),
      maximized_(config.maximized) {}

Status BridgeWindow::unminimize() {
  // Focus does not come back with this; only set_focus gives it.
  minimized_ = false;
  return {};
}

Status BridgeWindow::minimize() {
  minimized_ = true;
  focused_ = false;
  return {};
}

Status BridgeWindow::show() {
  visible_ = true;
  return {};
}

Status BridgeWindow::hide() {
  visible_ = false;
  focused_ = false;
  return {};
}

Status BridgeWindow::set_focus() {
  // Only a window on the screen can take the keyboard.
  if (visible_ && !minimized_) focused_ = true;
  return {};
}

Status BridgeWindow::toggle_maximize() {
  maximized_ = !maximized_;
  return {};
}

Status BridgeWindow::set_icon(const Icon& icon) {
  // Four bytes per pixel: a 16 by 16 icon needs exactly 1024 bytes, and an empty icon is refused.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return fail("invalid icon: size does not match its pixels");
  }
  icon_ = icon;
  return {};
}

json::Json BridgeWindow::state() const {
  return json::Json{
      {"visible", visible_}, {"minimized", minimized_}, {"focused", focused_}, {"title", title_}};
}

}  // namespace tvl::platform::bridge
