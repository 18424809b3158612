#pragma once

#include <optional>
#include <string_view>

// The bridge's routes, matched by plain segments: a method, a fixed prefix and at most one name.
namespace tvl::platform::bridge {

enum class RouteKind {
  page_file,        // GET anything else: the page and its files
  invoke,           // POST /invoke/<command>
  events,           // GET /events
  window,           // GET /shell/window
  close_request,    // POST /shell/close-request
  tray_click,       // POST /shell/tray-click
  tray_menu,        // POST /shell/tray-menu/<item id>
  second_instance,  // POST /shell/second-instance
  dialog_answers,   // POST /shell/dialog-answers
  facility,         // POST /shell/<facility>
};

struct Route {
  RouteKind kind;
  // The command, item id or facility; a view into the path.
  std::string_view name;
};

// The route of a request (HEAD as GET) to a percent-decoded path; none when no route takes it.
std::optional<Route> match_route(std::string_view method, std::string_view path);

}  // namespace tvl::platform::bridge
