/*
 * UTF-8 checks and small text helpers built on one decoder, decode_at, which reads a single code
 * point and reports how many bytes it spans, one for any ill-formed byte. Validation, lossy repair
 * and Unicode trimming all step through the text with it; the control-character test and the ASCII
 * case helpers work on the bytes directly.
 */
#include "common/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tvl::text {
namespace {

// Above U+10FFFF, so no decoded code point equals it and it can mark failure.
constexpr char32_t INVALID = 0xFFFFFFFF;

char ascii_lower_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decodes one code point at `i`; `len` receives the bytes it spans (1 for an ill-formed byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  // The second-byte bounds narrow to rule out overlong forms, surrogates and values above
  // U+10FFFF; each later continuation byte must lie in 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // Leads C0 and C1 could only encode ASCII overlong, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return INVALID;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut short by the end of the text is ill-formed, and len stays 1.
    if (i + k >= s.size()) return INVALID;
    const auto b = static_cast<unsigned char>(s[i + k]);
    // E0 80 80 fails here because its second byte is below A0; E0 A0 80 decodes to U+0800.
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return INVALID;
    cp = (cp << 6) | (b & 0x3F);
  }
  len = need + 1;
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < bytes.size();) {
    // Stored texts are mostly ASCII: skip it eight bytes at a time.
    std::uint64_t word;
    if (bytes.size() - i >= sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // No byte of the eight has its top bit set, so all eight are ASCII and valid.
      if ((word & HIGH_BITS) == 0) {
        i += sizeof word;
        continue;
      }
    }
    std::size_t len;
    if (decode_at(bytes, i, len) == INVALID) return false;
    i += len;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len;
    if (decode_at(bytes, i, len) == INVALID) {
      // One U+FFFD per ill-formed byte, since decode_at then spans a single byte: a trailing E2 82
      // gives two.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    const char32_t c = decode_at(text, begin, len);
    if (c == INVALID || !is_unicode_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t len;
    const char32_t c = decode_at(text, start, len);
    // When start + len != end, the bytes before end do not form one complete sequence ending
    // there, so trimming stops.
    if (c == INVALID || start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // These are tested as bytes: the C0 controls and DEL are single bytes in UTF-8.
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

Status refuse_control_characters(std::string_view text, std::string_view what) {
  if (has_control_character(text)) return fail(std::string(what) + " contains a control character");
  return {};
}

}  // namespace tvl::text
