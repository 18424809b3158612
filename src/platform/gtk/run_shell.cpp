/*
 * Picks the backend from TVL_SHELL: unset, empty or "gtk" runs GTK, "bridge" runs the bridge, and
 * any other name fails. This start's arguments and working folder go into the single-instance
 * guard. Only once the guard is held are SIGTERM and SIGINT routed and the chosen backend run with
 * both.
 */
#include <cstdlib>
#include <system_error>

#include "platform/shell.hpp"
#include "platform/shell_backend.hpp"

namespace tvl::platform {

Result<int> run_shell(ShellBuilder builder) {
  const char* backend = std::getenv("TVL_SHELL");
  std::string name = backend == nullptr ? "" : backend;
  const bool gtk = name.empty() || name == "gtk";
  if (!gtk && name != "bridge") return fail("unknown shell `" + name + "` in TVL_SHELL");

  std::vector<std::string> args = builder.args ? *builder.args : process_arguments();
  SecondInstance self;
  self.args = args;
  std::error_code ec;
  // This overload does not throw: if the working folder cannot be read, an empty path goes into
  // the guard.
  self.cwd = std::filesystem::current_path(ec).string();
  auto guard = SingleInstanceGuard::acquire(builder.config.identifier, self);
  if (!guard) return fail(guard.error().context("single instance"));
  // Another instance runs and has taken our start over.
  if (!guard->has_value()) return 0;

  auto signals = EndSignals::route();
  if (!signals) return fail(signals.error().context("route SIGTERM and SIGINT"));
  if (gtk) return detail::run_gtk_shell(builder, std::move(args), std::move(**guard), **signals);
  return detail::run_bridge_shell(builder, std::move(args), std::move(**guard), **signals);
}

}  // namespace tvl::platform
