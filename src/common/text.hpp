#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvl::text {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with each ill-formed sequence replaced by U+FFFD, as a lossy path-to-text conversion does.
std::string to_utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end. Trimming stops at an ill-formed sequence.
std::string_view trim_unicode_space(std::string_view text);

// The text without spaces and tabs at either end, as HTTP trims a header value.
std::string_view trim_blanks(std::string_view text);

// True when the text holds a control character (U+0000 to U+001F, U+007F to U+009F).
bool has_control_character(std::string_view text);

// ASCII-only lower-casing: protocol words, host names and file-name keys, whatever the locale.
std::string ascii_lower(std::string_view text);

// Equal after ASCII lower-casing of both sides.
bool ascii_iequals(std::string_view a, std::string_view b);

// For a text that becomes a URL, a path or a process argument: a control character there would be
// cut off or read differently further on ("<what> contains a control character").
Status refuse_control_characters(std::string_view text, std::string_view what);

}  // namespace tvl::text
