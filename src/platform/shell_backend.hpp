#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/end_signals.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"

// What the shell backends share; not for code above the platform layer.
namespace tvl::platform::detail {

// Writes the set-up failure line to standard error.
void report_setup_failure(const Error& error);

// Runs the builder's set-up step, if any; an exception counts as its failure. A failure has been
// reported when this returns false.
bool run_setup_step(ShellBuilder& builder, Shell& app);

// Asks the window-event hook about closing `window`; unless it vetoes, tells it the window is
// destroyed. True when the caller is to drop the window.
bool deliver_close_request(ShellBuilder& builder, Window& window);

// For the main loop when the end signals' descriptor is readable: a signal runs the builder's
// end hook, or ends the application with 0.
void deliver_end_signal(ShellBuilder& builder, Shell& app, EndSignals& signals);

// The bridge backend: the window is a loopback HTTP server (see bridge/bridge_shell.hpp).
Result<int> run_bridge_shell(ShellBuilder& builder, std::vector<std::string> args,
                             std::unique_ptr<SingleInstanceGuard> guard, EndSignals& signals);

// The GTK backend: a real window with a WebKit view (library tvl_gtk_shell).
Result<int> run_gtk_shell(ShellBuilder& builder, std::vector<std::string> args,
                          std::unique_ptr<SingleInstanceGuard> guard, EndSignals& signals);

}  // namespace tvl::platform::detail
