#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tvl::platform {

// Full path of the running program (as the system reports it for this process).
Result<std::filesystem::path> current_executable_path();

// The file name of one of our programs on this platform: "tvl-native-host.exe" on Windows,
// "tvl-native-host" here. Accepts the name with or without ".exe".
std::string executable_file_name(std::string_view windows_name);

// The folders of $PATH in order. Only absolute entries count: an empty or relative one would make a
// program of the working folder the one that runs.
std::vector<std::filesystem::path> path_folders();

// A regular file (after links) that may be run.
bool is_executable_file(const std::filesystem::path& path);

// The first folder of path_folders() holding `name` as an executable file.
Result<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace tvl::platform
