#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvl::browser {

// The system's text for an errno value ("No such file or directory").
std::string errno_message(int err);

// The whole content of a file.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` into it, without a temporary name; a failure
// is the system's text alone.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` so that a reader finds either the old file or the whole new one:
// the bytes go to a fresh temporary name beside it (extension "tmp", never "json") which is then
// renamed over `path`. On failure the temporary file is removed and `path` is left as it was.
Status write_file_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tvl::browser
