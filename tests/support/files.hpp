#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::test {

// A file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Replaces a file's bytes, creating its folders first.
void write_text(const std::filesystem::path& path, std::string_view text);
// The names in a folder, sorted; empty when it does not exist.
std::vector<std::string> folder_names(const std::filesystem::path& dir);

}  // namespace tvl::test
