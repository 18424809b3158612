/*
 * Reads HTTP response header values into what the engine uses: numbers, byte ranges, file
 * validators, content coding, file names and whether an answer is a web page. Most readers first
 * pass the value through is_header_text, so a value with bytes outside visible ASCII or tab counts
 * as absent. file_validator picks the validator kept for a download and other_validator the kind
 * it passed over; same_validator and validator_change compare a stored one with a later answer's.
 */
#include "engine/response_headers.hpp"

#include <limits>

#include "common/text.hpp"
#include "engine/file_names.hpp"

namespace tvl::engine {

bool is_header_text(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is the only control byte allowed; DEL and every byte above 0x7E, UTF-8 included, fail.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_header_u64(std::optional<std::string_view> value) {
  if (!value || !is_header_text(*value)) return std::nullopt;
  std::string_view digits = *value;
  // One leading '+' is taken, but '+' alone leaves nothing and gives no number.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: with n = 1844674407370955161, a digit 6 fails because (MAX - 6)
    // / 10 is 1844674407370955160, while a 5 still fits and gives exactly MAX.
    if (n > (MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {

bool is_entity_tag(std::string_view v) {
  if (v.starts_with("W/")) v.remove_prefix(2);
  // Only the quotes are checked: W/"x" and "" count as tags; a bare W/ does not.
  return v.size() >= 2 && v.front() == '"' && v.back() == '"';
}

}  // namespace

std::optional<std::string> file_validator(std::optional<std::string_view> etag,
                                          std::optional<std::string_view> last_modified) {
  const bool tagged = etag && is_header_text(*etag) && is_entity_tag(*etag);
  // A strong tag wins over a date even when both are sent; a weak tag falls back to the date.
  if (tagged && !etag->starts_with("W/")) return std::string(*etag);
  if (last_modified && is_header_text(*last_modified) && !is_blank_text(*last_modified))
    return std::string(*last_modified);
  // A weak tag cannot ask for a range, but a changed one still tells of a changed file.
  if (tagged) return std::string(*etag);
  return std::nullopt;
}

std::optional<std::string> other_validator(std::optional<std::string_view> etag,
                                           std::optional<std::string_view> last_modified) {
  const bool tagged = etag && is_header_text(*etag) && is_entity_tag(*etag);
  const bool dated = last_modified && is_header_text(*last_modified) && !is_blank_text(*last_modified);
  if (!tagged || !dated) return std::nullopt;
  // With both kinds present, a weak tag means file_validator took the date, so the tag is the
  // other; a strong tag was taken, so the date is.
  return std::string(etag->starts_with("W/") ? *etag : *last_modified);
}

std::string_view validator_header(std::string_view validator) {
  // Anything not in quotes is taken as a date.
  return is_entity_tag(validator) ? "ETag" : "Last-Modified";
}

bool is_weak_validator(std::string_view validator) {
  return validator.starts_with("W/");
}

bool same_validator(std::string_view before, std::string_view now) {
  // Entity tags compare weakly: a server may mark the same version weak on some answers.
  if (is_entity_tag(before) && is_entity_tag(now)) {
    // The weak mark is dropped only when both are tags, so W/"x" equals "x" but a tag never equals
    // a date.
    if (before.starts_with("W/")) before.remove_prefix(2);
    if (now.starts_with("W/")) now.remove_prefix(2);
  }
  return before == now;
}

std::string validator_change(std::string_view before, std::optional<std::string_view> now) {
  // validator_change("\"a\"", nullopt) gives `ETag "a" before, none now`.
  return std::string(validator_header(before)) + " " + std::string(before) + " before, " +
         (now ? std::string(*now) : std::string("none")) + " now";
}

bool is_identity_encoding(std::optional<std::string_view> content_encoding) {
  if (!content_encoding) return true;
  // An empty or blank value, and "identity" in any case, count as no coding.
  const std::string_view v = text::trim_blanks(*content_encoding);
  return v.empty() || text::ascii_iequals(v, "identity");
}

std::optional<std::string> content_coding(std::optional<std::string_view> content_encoding) {
  if (is_identity_encoding(content_encoding)) return std::nullopt;
  return text::ascii_lower(text::trim_blanks(*content_encoding));
}

namespace {

// Decimal digits only, fitting in 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  // Unlike parse_header_u64, a '+' is refused here, so "+5-9/10" gives no range.
  if (digits.empty() || digits.starts_with('+')) return std::nullopt;
  return parse_header_u64(digits);
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::optional<std::string_view> value) {
  if (!value || !is_header_text(*value)) return std::nullopt;
  std::string_view v = text::trim_blanks(*value);
  // The unit is "bytes" and a space in any case; further spaces before the first number are
  // skipped.
  if (v.size() < 6 || text::ascii_lower(v.substr(0, 6)) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  // In "0-499/1234" the dash is at 1 and the slash at 5, giving first 0 and last 499; a slash
  // before the dash is refused.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange range;
  const auto first = parse_digits(v.substr(0, dash));
  const auto last = parse_digits(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  range.first = *first;
  range.last = *last;
  const std::string_view total = v.substr(slash + 1);
  if (total != "*") {
    range.total = parse_digits(total);
    // The last byte must lie inside the total: 0-499/500 is kept, 0-500/500 refused; "*" leaves
    // the total unknown.
    if (!range.total || range.last >= *range.total) return std::nullopt;
  }
  return range;
}

std::string impossible_size_message(std::uint64_t size) {
  return "the server reported an impossible size of " + std::to_string(size) + " bytes";
}

bool is_attachment_disposition(std::string_view value) {
  const std::string lower = text::ascii_lower(value);
  // Plain substring tests: any mention of attachment or a filename parameter counts, whatever the
  // disposition type.
  return lower.find("attachment") != std::string::npos || lower.find("filename=") != std::string::npos ||
         lower.find("filename*=") != std::string::npos;
}

std::optional<std::string> disposition_filename(std::string_view value) {
  constexpr std::string_view KEY = "filename=";
  std::size_t begin = 0;
  // `<=` lets the piece after the last ';' be read; begin then passes the size and the loop ends.
  while (begin <= value.size()) {
    std::size_t end = value.find(';', begin);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = trim_white_space(value.substr(begin, end - begin));
    begin = end + 1;
    // Only the exact lower-case key at a piece's start counts, so filename*= and FILENAME= are
    // passed over.
    if (!piece.starts_with(KEY)) continue;

    std::string_view name = piece.substr(KEY.size());
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    while (!name.empty() && name.front() == '\'') name.remove_prefix(1);
    while (!name.empty() && name.back() == '\'') name.remove_suffix(1);
    // Quotes of both kinds are stripped from either end before sanitising; a name that comes out
    // blank lets a later filename= be tried.
    std::string clean = sanitize_file_name(name);
    if (!is_blank_text(clean)) return clean;
  }
  return std::nullopt;
}

bool is_html_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  // Parameters after ';' are dropped, so "text/html; charset=utf-8" counts as HTML.
  std::string_view media = value->substr(0, value->find(';'));
  const std::string lower = text::ascii_lower(trim_white_space(media));
  return lower == "text/html" || lower == "application/xhtml+xml";
}

bool looks_like_web_page(std::optional<std::string_view> content_type, std::string_view probe_filename) {
  if (is_html_content_type(content_type)) return true;
  const std::string name = text::ascii_lower(probe_filename);
  // A page-like name, in any case, counts only when there is no type or the type starts with an
  // HTML type.
  if (name != "index.html" && name != "index.htm" && name != "download") return false;
  if (!content_type) return true;
  const std::string ct = text::ascii_lower(*content_type);
  return ct.starts_with("text/html") || ct.starts_with("application/xhtml+xml");
}

}  // namespace tvl::engine
