#include "platform/bridge/routes.hpp"

#include <algorithm>

namespace tvl::platform::bridge {

namespace {

constexpr RouteSpec ROUTES[] = {
    {"GET", "/events", RouteName::none, RouteKind::events, true},
    {"GET", "/shell/window", RouteName::none, RouteKind::window, true},
    {"POST", "/invoke/", RouteName::segment, RouteKind::invoke, true},
    {"POST", "/shell/close-request", RouteName::none, RouteKind::close_request, true},
    {"POST", "/shell/tray-click", RouteName::none, RouteKind::tray_click, true},
    {"POST", "/shell/tray-menu/", RouteName::segment, RouteKind::tray_menu, true},
    {"POST", "/shell/second-instance", RouteName::none, RouteKind::second_instance, true},
    {"POST", "/shell/dialog-answers", RouteName::none, RouteKind::dialog_answers, true},
    {"POST", "/shell/", RouteName::facility, RouteKind::facility, true},
    // The page and its files hold no secret.
    {"GET", "/", RouteName::page_path, RouteKind::page_file, false},
};

bool is_segment(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos;
}

bool is_facility_name(std::string_view name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// "shell" of "/shell/window", "events" of "/events".
std::string_view first_segment(std::string_view path) {
  path.remove_prefix(std::min<std::size_t>(1, path.size()));
  return path.substr(0, path.find('/'));
}

// No file of the page lies where a guarded route might: "/events/x" is not a public file.
bool is_page_path(std::string_view path) {
  const std::string_view first = first_segment(path);
  return std::ranges::none_of(
      ROUTES, [&](const RouteSpec& r) { return r.needs_token && first_segment(r.path) == first; });
}

bool name_fits(RouteName kind, std::string_view name, std::string_view path) {
  switch (kind) {
    case RouteName::none:
      return name.empty();
    case RouteName::segment:
      return is_segment(name);
    case RouteName::facility:
      return is_facility_name(name);
    case RouteName::page_path:
      return is_page_path(path);
  }
  return false;
}

}  // namespace

std::span<const RouteSpec> route_table() {
  return ROUTES;
}

std::optional<Route> match_route(std::string_view method, std::string_view path) {
  // An absolute or an asterisk target names no file of the bridge's.
  if (!path.starts_with('/')) return std::nullopt;
  if (method == "HEAD") method = "GET";
  for (const RouteSpec& r : ROUTES) {
    if (r.method != method || !path.starts_with(r.path)) continue;
    const std::string_view name = path.substr(r.path.size());
    if (!name_fits(r.name, name, path)) continue;
    // A page file is named by the whole path, which its handler reads.
    return Route{r.kind, r.name == RouteName::page_path ? std::string_view() : name, r.needs_token};
  }
  return std::nullopt;
}

}  // namespace tvl::platform::bridge
