/*
 * Builds and starts the command that shows or opens a target. It is either the program named by
 * TVL_EXPLORER_EXE, given explorer's own arguments, or xdg-open found on the PATH, given arguments
 * adapted to it. explorer_command chooses the program and argument form, and start_explorer hands
 * the result to spawn_detached.
 */
#include "platform/opener.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/executable.hpp"
#include "platform/spawn.hpp"

namespace tvl::platform {
namespace {

constexpr std::string_view XDG_OPEN = "xdg-open";

std::string guarded_path(std::string_view path) {
  // Examples: "notes.txt" becomes "./notes.txt", "-x" becomes "./-x", "/tmp/a" stays as it is, and
  // an empty path becomes "./".
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "./" + std::string(path);
}

}  // namespace

std::vector<std::string> explorer_arguments(ExplorerAction action, std::string_view target) {
  if (action == ExplorerAction::select_file) return {std::string(SELECT_ARGUMENT), std::string(target)};
  return {std::string(target)};
}

std::vector<std::string> xdg_open_arguments(ExplorerAction action, std::string_view target) {
  switch (action) {
    case ExplorerAction::select_file: {
      std::filesystem::path folder = std::filesystem::path(target).parent_path();
      // A bare name such as "a.txt" has an empty parent, so the current folder is opened, passed
      // on as "./.".
      if (folder.empty()) folder = ".";
      return {guarded_path(folder.string())};
    }
    case ExplorerAction::open_path:
      return {guarded_path(target)};
    case ExplorerAction::open_link:
      break;
  }
  // Only open_link reaches this line: a link is passed as it is, without the "./" guard.
  return {std::string(target)};
}

Result<ExplorerCommand> explorer_command(ExplorerAction action, std::string_view target) {
  const std::string variable(EXPLORER_OVERRIDE_VARIABLE);
  // An override set to an empty string counts as unset; a relative one is refused rather than
  // looked up on the PATH.
  if (const char* over = std::getenv(variable.c_str()); over != nullptr && *over != '\0') {
    std::filesystem::path program(over);
    if (!program.is_absolute()) return fail(variable + " is not an absolute path: " + program.string());
    return ExplorerCommand{std::move(program), explorer_arguments(action, target)};
  }
  TVL_TRY_ASSIGN(auto program, find_on_path(XDG_OPEN));
  return ExplorerCommand{std::move(program), xdg_open_arguments(action, target)};
}

Status start_explorer(ExplorerAction action, std::string_view target) {
  // On Windows the folder and file actions start explorer.exe with CREATE_NO_WINDOW; here a
  // detached start with no terminal attached is the same thing.
  TVL_TRY_ASSIGN(const auto command, explorer_command(action, target));
  return spawn_detached(command.program, command.args);
}

}  // namespace tvl::platform
