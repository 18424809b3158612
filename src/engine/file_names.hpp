#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::engine {

inline constexpr std::string_view FALLBACK_FILE_NAME = "download.bin";

// File systems allow 255 bytes for a name. The program's own files beside a download add to its
// name at most a part file's ".tvl.part.NNN" and, while a move copies it, ".tvl-move" after that.
inline constexpr std::size_t FILE_SYSTEM_NAME_BYTES = 255;
inline constexpr std::size_t SIDE_FILE_SUFFIX_BYTES = 22;
inline constexpr std::size_t MAX_FILE_NAME_BYTES = FILE_SYSTEM_NAME_BYTES - SIDE_FILE_SUFFIX_BYTES;

// Makes a name safe as a file name: drops reserved and control characters and leading dots (no
// name from outside makes a hidden file), refuses device names (CON, NUL, COM1, ...), trims
// trailing dots and blanks and keeps at most MAX_FILE_NAME_BYTES, shortening the stem and keeping
// the extension; a shortened name may end in a dot or blank but never names a device. The result
// may be empty; callers then fall back to a name of their own. Invalid UTF-8 sequences become
// U+FFFD so that every name stays valid text.
std::string sanitize_file_name(std::string_view name);

// `stem` + `suffix` + "." + `extension` (without the dot and extension when there is none), its
// stem cut on a character boundary so that the whole fits MAX_FILE_NAME_BYTES. An extension too
// long to leave room for any stem is cut with the rest.
std::string fitted_file_name(std::string_view stem, std::string_view suffix,
                             const std::optional<std::string>& extension);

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
