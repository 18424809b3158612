#pragma once

#include <string>
#include <string_view>

namespace tvl::text {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with each ill-formed sequence replaced by U+FFFD, as a lossy path-to-text conversion does.
std::string to_utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end. Trimming stops at an ill-formed sequence.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tvl::text
