#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tvl::platform {

// Process creation flag that keeps a console program from opening a window on Windows.
inline constexpr unsigned long CREATE_NO_WINDOW_FLAG = 0x08000000;

// Runs `program` (an absolute path; nothing is searched for) with `args`, standard input empty and
// its output discarded, and waits for it to end. Gives its exit code; a program that cannot be
// started gives the system's message, one killed by a signal an error naming the signal.
Result<int> run_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// One argument quoted for a Windows command line so that the C runtime's parser gives it back
// unchanged: quoted when empty or containing a blank, tab, newline or quote; backslashes are
// doubled only where they precede a quote or the closing quote.
std::string quote_windows_argument(std::string_view arg);

// The whole command line: the program in quotes, then each argument quoted as above.
std::string windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// Where the registry tool is: $TVL_REG_EXE when set, else "tvl-reg" beside the running program.
// Always an absolute path, so that no program of the working folder is ever started in its place.
Result<std::filesystem::path> reg_exe_path();

}  // namespace tvl::platform
