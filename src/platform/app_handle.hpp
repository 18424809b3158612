#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvl::platform {

// What the back end may ask of the desktop shell's application. Every call may come from
// any thread; window operations are carried out on the main loop.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Pushes a named event with a compact JSON payload to the page.
  virtual Status emit(std::string_view event, std::string_view json_payload) = 0;

  // Operations on the main window (label "main").
  virtual Status unminimize_main() = 0;
  virtual Status show_main() = 0;
  virtual Status hide_main() = 0;
  virtual Status set_focus_main() = 0;

  // Ends the event loop; the program exits with this code.
  virtual void request_exit(int code) = 0;

  // Folder of the application's resources (icons, the unpacked browser extension).
  virtual std::filesystem::path resource_dir() const = 0;
  virtual std::string version() const = 0;
};

}  // namespace tvl::platform
