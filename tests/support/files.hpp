#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tvl::test {

// A file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Replaces a file's bytes, creating its folders first.
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace tvl::test
