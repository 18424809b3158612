#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tvl::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // Base name of the process's executable as UTF-8 (ill-formed bytes replaced), a Linux browser's
  // under its Windows name; empty when the system does not show it (kernel threads, processes of
  // other users).
  std::string exe_name;
};

// Every process of the system at this moment. Processes that end while the table is read are left out.
Result<std::vector<ProcessEntry>> snapshot_processes();

std::uint32_t current_process_id();

// The Windows executable name of a browser whose Linux executable is `name` ("vivaldi-bin" is
// "vivaldi.exe"); any other name as it is.
std::string windows_executable_name(std::string_view name);

}  // namespace tvl::platform
