#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvl::engine {

inline constexpr std::string_view FALLBACK_FILE_NAME = "download.bin";

// Makes a name safe as a Windows file name: drops reserved and control characters, refuses
// dot-only and device names (CON, NUL, COM1, ...), trims trailing dots and blanks and keeps
// at most 255 bytes. The result may be empty; callers then fall back to a name of their own.
// Invalid UTF-8 sequences become U+FFFD so that every name stays valid text.
std::string sanitize_file_name(std::string_view name);

// True when the text is empty after trimming white space (Unicode White_Space).
bool is_blank_text(std::string_view text);

// The text without leading and trailing white space (Unicode White_Space).
std::string_view trim_white_space(std::string_view text);

// The sanitised name, or FALLBACK_FILE_NAME when nothing usable is left of it.
std::string sanitized_or_fallback(std::string_view name);

// Stem and extension: the extension follows the last dot unless that dot opens the name
// (archive.tar.gz -> archive.tar + gz, .bashrc -> no extension, "a." -> a + empty extension).
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
NameParts split_file_name(std::string_view name);

// Lower-cased name without the copy suffixes " (1)", " (2)" ... that browsers add.
std::string download_name_key(std::string_view name);

// The name a new download gets: the browser's suggestion unless it is only a copy-numbered
// variant of the server's name.
std::string choose_download_name(std::string_view probe_filename,
                                 std::optional<std::string_view> requested_name);

}  // namespace tvl::engine
