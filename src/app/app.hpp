#pragma once

#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/shell.hpp"

namespace tvl::app {

inline constexpr std::string_view PRODUCT_NAME = "Tovrel Download Manager";
inline constexpr std::string_view APP_VERSION = "1.0.7";
inline constexpr std::string_view APP_IDENTIFIER = "com.tovrel.tvl";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// The application's and its main window's configuration, the same for every shell.
platform::WindowConfig main_window_config();
platform::AppConfig app_config();

// The program: builds the application on the shell and runs it; gives the exit code.
int app_main();

// A later start of the program: its arguments and folder are ignored, the window comes forward.
void on_second_instance(platform::Shell& app, const platform::SecondInstance& other);

platform::Window* get_main_window(platform::Shell& app);

// Unminimize, show and focus the main window, in this order; every failure is ignored. Works from
// any thread: off the main loop the three are carried out there in the same order.
void show_main_window(platform::AppHandle& app);

// The orderly end that the tray's Quit and SIGTERM or SIGINT share, whatever close_to_tray says:
// the application ends with 0. Running downloads are not paused; the next start's reset marks them
// paused.
void quit_application(platform::Shell& app);

// Close requests with close_to_tray on: hidden while the tray icon is docked, else minimised;
// with it off the application ends.
void on_window_event(platform::Window& window, platform::WindowEvent& event);

}  // namespace tvl::app
