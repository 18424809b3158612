#pragma once

#include <string>
#include <string_view>

namespace tvl::engine {

// Makes a name safe as a Windows file name: drops reserved and control characters, refuses
// dot-only and device names (CON, NUL, COM1, ...), trims trailing dots and blanks and keeps
// at most 255 bytes. The result may be empty; callers then fall back to a name of their own.
// Invalid UTF-8 sequences become U+FFFD so that every name stays valid text.
std::string sanitize_file_name(std::string_view name);

// True when the text is empty after trimming white space (Unicode White_Space).
bool is_blank_text(std::string_view text);

// The text without leading and trailing white space (Unicode White_Space).
std::string_view trim_white_space(std::string_view text);

}  // namespace tvl::engine
