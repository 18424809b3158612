#pragma once

#include <optional>
#include <span>
#include <string_view>

// The bridge's routes, matched by plain segments: a method, a fixed path and at most one name. The
// one table below also says which of them need the token; the gate reads it from there.
namespace tvl::platform::bridge {

enum class RouteKind {
  page_file,
  invoke,
  events,
  window,
  close_request,
  tray_click,
  tray_menu,
  second_instance,
  dialog_answers,
  facility,
};

// What follows a route's fixed path.
enum class RouteName {
  none,       // nothing: the fixed path is the whole path
  segment,    // a command or a tray item id: one segment, any bytes but the separator
  facility,   // a facility: lower-case words joined by hyphens
  page_path,  // any path outside the namespaces of the routes that need the token
};

struct RouteSpec {
  std::string_view method;  // "GET" takes HEAD as well
  std::string_view path;    // the whole path, or what comes before the name
  RouteName name;
  RouteKind kind;
  bool needs_token;
};

// Every route, tried in this order; the first that takes a request is its route.
std::span<const RouteSpec> route_table();

struct Route {
  RouteKind kind;
  // The command, item id or facility; a view into the path.
  std::string_view name;
  bool needs_token;
};

// The route of a request (HEAD as GET) to a percent-decoded path; none when no route takes it.
std::optional<Route> match_route(std::string_view method, std::string_view path);

}  // namespace tvl::platform::bridge
