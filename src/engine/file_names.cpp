/*
 * Turns names from outside into usable file names: each name is decoded from UTF-8 into code
 * points, stripped of reserved and control characters, leading dots and device names, trimmed,
 * encoded again and cut to MAX_FILE_NAME_BYTES on a character boundary. split_file_name and
 * fitted_file_name supply the stem and extension handling that both the cutting here and callers
 * building numbered names rely on. download_name_key folds away browser copy numbers and letter
 * case, and choose_download_name compares such keys to pick between the server's name and the
 * browser's.
 */
#include "engine/file_names.hpp"

#include "common/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tvl::engine {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one UTF-8 sequence at `pos`; an invalid or truncated sequence yields U+FFFD and
// consumes one byte, as a lossy decoder does.
char32_t decode_one(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte's high bits give the length and its low bits the first bits of the code point;
  // `min` is the smallest value that needs that length. E.g. C3 A9: cp starts at 0x03, then (0x03
  // << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++pos;
    return REPLACEMENT;
  }
  // A sequence running past the end, like every invalid one below, consumes only its lead byte, so
  // the bytes after it are decoded afresh.
  if (pos + len > s.size()) {
    ++pos;
    return REPLACEMENT;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 would give 0, below min 0x80), values past U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return REPLACEMENT;
  }
  pos += len;
  return cp;
}

void encode_one(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_reserved_char(char32_t c) {
  switch (c) {
    case U'/':
    case U'?':
    case U'<':
    case U'>':
    case U'\\':
    case U':':
    case U'*':
    case U'|':
    case U'"':
      return true;
    default:
      return false;
  }
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x80 && c <= 0x9F);
}

char32_t ascii_lower_code_point(char32_t c) {
  return (c >= U'A' && c <= U'Z') ? c + 32 : c;
}

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9, alone or before a dot, in any letter case.
bool is_device_name(std::u32string_view name) {
  // Only the part before the first dot is compared: "nul.tar.gz" counts, while "com10", with its
  // five-character stem, does not.
  std::size_t stem_len = name.find(U'.');
  if (stem_len == std::u32string::npos) stem_len = name.size();
  std::u32string stem;
  for (std::size_t i = 0; i < stem_len; ++i) stem += ascii_lower_code_point(name[i]);
  static constexpr std::array<std::u32string_view, 4> PLAIN = {U"con", U"prn", U"aux", U"nul"};
  for (auto d : PLAIN)
    if (stem == d) return true;
  if (stem.size() == 4 && (stem.starts_with(U"com") || stem.starts_with(U"lpt")) && stem[3] >= U'0' &&
      stem[3] <= U'9')
    return true;
  return false;
}

// At most `max` bytes of UTF-8 text, never half a character.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // Steps back from the byte at `max` over continuation bytes: "ab" followed by C3 A9, cut at 3,
  // gives "ab".
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool all_ascii_digits(std::string_view s) {
  // An empty run is no copy number, so download_name_key keeps "a ()" as it is.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

template <class Text>
std::size_t end_without_trailing_dots_and_blanks(const Text& name) {
  std::size_t end = name.size();
  while (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) --end;
  return end;
}

// Windows drops trailing dots and blanks itself, so "con " and "nul." would still open the
// device and the data written to it would be lost.
bool opens_a_device(std::u32string_view name) {
  return is_device_name(name.substr(0, end_without_trailing_dots_and_blanks(name)));
}

bool opens_a_device(std::string_view utf8_name) {
  std::u32string chars;
  for (std::size_t pos = 0; pos < utf8_name.size();) chars += decode_one(utf8_name, pos);
  return opens_a_device(chars);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::u32string chars;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = decode_one(name, pos);
    if (is_reserved_char(c) || is_control(c)) continue;
    chars += c;
  }

  // A name that starts with a dot is a hidden file, and one such as ".profile" in the home folder
  // runs at the next login. This also empties a name of dots alone.
  chars.erase(0, chars.find_first_not_of(U'.'));
  // The whole name is dropped rather than altered; callers then supply their own fallback.
  if (opens_a_device(chars)) chars.clear();
  chars.resize(end_without_trailing_dots_and_blanks(chars));

  std::string out;
  for (char32_t c : chars) encode_one(c, out);
  if (out.size() <= MAX_FILE_NAME_BYTES) return out;
  const NameParts parts = split_file_name(out);
  // The cut may end in a dot or blank again; it still must not name a device.
  std::string fitted = fitted_file_name(parts.stem, "", parts.extension);
  if (opens_a_device(fitted)) fitted.clear();
  return fitted;
}

std::string fitted_file_name(std::string_view stem, std::string_view suffix,
                             const std::optional<std::string>& extension) {
  const std::string tail = extension ? "." + *extension : std::string();
  const std::size_t fixed = suffix.size() + tail.size();
  // E.g. a 300-byte stem with suffix " (1)" and extension "zip" gives fixed 8, so the stem is cut
  // to 225 bytes and the name fills all 233.
  if (fixed < MAX_FILE_NAME_BYTES)
    return std::string(cut_utf8(stem, MAX_FILE_NAME_BYTES - fixed)) + std::string(suffix) + tail;
  return std::string(cut_utf8(std::string(stem) + std::string(suffix) + tail, MAX_FILE_NAME_BYTES));
}

std::string_view trim_white_space(std::string_view text) {
  return text::trim_unicode_space(text);
}

bool is_blank_text(std::string_view text) {
  return trim_white_space(text).empty();
}

std::string sanitized_or_fallback(std::string_view name) {
  std::string n = sanitize_file_name(name);
  if (is_blank_text(n)) n = FALLBACK_FILE_NAME;
  return n;
}

NameParts split_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string download_name_key(std::string_view name) {
  auto [stem, extension] = split_file_name(sanitize_file_name(name));
  // Strips one trailing " (digits)" per pass: "Report (1) (2).PDF" becomes "Report (1)", then
  // "Report", and the key is "report.pdf".
  for (;;) {
    const std::size_t open = stem.rfind(" (");
    if (open == std::string::npos || !stem.ends_with(')')) break;
    const std::string_view digits = std::string_view(stem).substr(open + 2, stem.size() - open - 3);
    if (!all_ascii_digits(digits)) break;
    stem.resize(open);
  }
  std::string key = stem;
  // An empty extension adds no dot, so "a." and "a" share a key.
  if (extension && !extension->empty()) key += "." + *extension;
  return text::ascii_lower(key);
}

std::string choose_download_name(std::string_view probe_filename,
                                 std::optional<std::string_view> requested_name) {
  std::string probe_name = sanitized_or_fallback(probe_filename);
  if (!requested_name) return probe_name;
  // The request does not get the fallback name: when nothing usable is left of it, the probe's
  // name wins.
  std::string requested = sanitize_file_name(*requested_name);
  if (is_blank_text(requested)) return probe_name;
  const bool same_key = download_name_key(requested) == download_name_key(probe_name);
  const bool differ_beyond_case = text::ascii_lower(requested) != text::ascii_lower(probe_name);
  // E.g. with probe "Report.pdf", request "report (1).pdf" has the same key and differs beyond
  // case, so "Report.pdf" wins; "REPORT.PDF" differs only in case and is kept, as is "notes.pdf"
  // with another key.
  return same_key && differ_beyond_case ? probe_name : requested;
}

}  // namespace tvl::engine
