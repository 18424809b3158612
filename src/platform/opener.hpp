#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

// The Windows shell program explorer.exe: shows a file in its folder, opens a file or folder with
// the program associated with it, and opens a web link in the default browser. None of these
// waits for the program, which is started by absolute path with its arguments as a list, never
// through a command interpreter.
namespace tvl::platform {

inline constexpr std::string_view EXPLORER_OVERRIDE_VARIABLE = "TVL_EXPLORER_EXE";
inline constexpr std::string_view SELECT_ARGUMENT = "/select,";

// What explorer.exe is asked to do, and the arguments it takes for that.
enum class ExplorerAction {
  select_file,  // "/select," and the file: its folder, with the file selected
  open_path,    // a file or folder: the associated program, or a folder window
  open_link,    // a web link: the default browser
};

struct ExplorerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// explorer.exe's own arguments for the action.
std::vector<std::string> explorer_arguments(ExplorerAction action, std::string_view target);

// The arguments xdg-open, explorer's counterpart here, takes for the same action. It cannot
// select a file, so the file's folder is opened. A relative path is given a "./" in front, so
// that xdg-open reads it neither as an option nor as a link.
std::vector<std::string> xdg_open_arguments(ExplorerAction action, std::string_view target);

// The program and arguments for the action: $TVL_EXPLORER_EXE (an absolute path, given
// explorer's own arguments) when it is set, else xdg-open from the PATH's absolute folders.
Result<ExplorerCommand> explorer_command(ExplorerAction action, std::string_view target);

// Starts the program of explorer_command and does not wait for it. The error is the system's
// text when it cannot be started.
Status start_explorer(ExplorerAction action, std::string_view target);

}  // namespace tvl::platform
