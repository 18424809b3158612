#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tvl::platform {

// Starts `program` with `args` as its arguments (after the program name) and does not wait for it.
// The new process runs in a session of its own with the caller's environment and working folder;
// its standard input, output and error are /dev/null, so it never holds on to the caller's pipes.
// Fails when the program cannot be started (missing, not executable); its later exit is never seen.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args = {});

// The same for the program file open at `program_fd`, which is what runs whatever its name holds
// by then; `program` is only the name it is given as its first argument. A binary is handed no
// descriptor; a script keeps that one open, as its interpreter reads it through /dev/fd.
Status spawn_detached_from(int program_fd, const std::filesystem::path& program,
                           const std::vector<std::string>& args = {});

}  // namespace tvl::platform
