#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvl::platform {

// Full path of the running program (as the system reports it for this process).
Result<std::filesystem::path> current_executable_path();

// The file name of one of our programs on this platform: "tvl-native-host.exe" on Windows,
// "tvl-native-host" here. Accepts the name with or without ".exe".
std::string executable_file_name(std::string_view windows_name);

}  // namespace tvl::platform
