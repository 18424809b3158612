#include "platform/bridge/routes.hpp"

#include <algorithm>

namespace tvl::platform::bridge {

namespace {

// A command name or a tray item id: one segment, any bytes but the separator.
bool is_segment(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos;
}

// Facility names are lower-case words joined by hyphens.
bool is_facility_name(std::string_view name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// The rest of `path` after `prefix`, when it starts with it.
std::optional<std::string_view> after(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace

std::optional<Route> match_route(std::string_view method, std::string_view path) {
  // An absolute or an asterisk target names no file of the bridge's.
  if (!path.starts_with('/')) return std::nullopt;
  if (method == "GET" || method == "HEAD") {
    if (path == "/events") return Route{RouteKind::events, {}};
    if (path == "/shell/window") return Route{RouteKind::window, {}};
    return Route{RouteKind::page_file, {}};
  }
  if (method != "POST") return std::nullopt;
  if (auto name = after(path, "/invoke/"); name && is_segment(*name)) return Route{RouteKind::invoke, *name};
  auto shell = after(path, "/shell/");
  if (!shell) return std::nullopt;
  if (*shell == "close-request") return Route{RouteKind::close_request, {}};
  if (*shell == "tray-click") return Route{RouteKind::tray_click, {}};
  if (auto id = after(*shell, "tray-menu/"); id && is_segment(*id)) return Route{RouteKind::tray_menu, *id};
  if (*shell == "second-instance") return Route{RouteKind::second_instance, {}};
  if (*shell == "dialog-answers") return Route{RouteKind::dialog_answers, {}};
  if (is_facility_name(*shell)) return Route{RouteKind::facility, *shell};
  return std::nullopt;
}

}  // namespace tvl::platform::bridge
