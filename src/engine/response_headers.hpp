#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::engine {

// A response header value counts only when every byte is visible ASCII (0x20..0x7E) or a tab;
// any other value is treated as if the header were absent.
bool is_header_text(std::string_view value);

// "+"? digits, nothing else, fitting in 64 bits; anything else (or no header) gives nothing.
std::optional<std::uint64_t> parse_header_u64(std::optional<std::string_view> value);

// The largest size a file, a range or a stored row can have: the store keeps signed 64-bit values.
inline constexpr std::uint64_t MAX_CONTENT_SIZE = 9'223'372'036'854'775'807ULL;

// "bytes <first>-<last>/<total or *>" of a single-range 206 answer.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // absent for "*"
};
// Nothing for any other form, also for last before first and for a last byte not inside the total.
std::optional<ContentRange> parse_content_range(std::optional<std::string_view> value);

// "the server reported an impossible size of N bytes".
std::string impossible_size_message(std::uint64_t size);

// What names one version of a file: a strong ETag ("..." with its quotes), else the
// Last-Modified date, else a weak ETag (W/"..."); nothing when the answer has none as header
// text. Sent as If-Range unless it is weak.
std::optional<std::string> file_validator(std::optional<std::string_view> etag,
                                          std::optional<std::string_view> last_modified);
// The validator of the kind file_validator passed over, when the answer names both kinds: the
// Last-Modified date beside a strong ETag, or the weak ETag beside the date chosen over it.
std::optional<std::string> other_validator(std::optional<std::string_view> etag,
                                           std::optional<std::string_view> last_modified);
// The header that carries a validator of that kind: "ETag" or "Last-Modified".
std::string_view validator_header(std::string_view validator);
// W/"...": it names a set of versions, so it may not ask for a range of one (If-Range).
bool is_weak_validator(std::string_view validator);
// Both name the same version; entity tags compare without their weak mark.
bool same_validator(std::string_view before, std::string_view now);
// `ETag "a" before, "b" now` (or `..., none now`): what a changed validator tells the user.
std::string validator_change(std::string_view before, std::optional<std::string_view> now);

// An answer without Content-Encoding, or with "identity", holds the file's own bytes.
bool is_identity_encoding(std::optional<std::string_view> content_encoding);
// The coding an answer names, trimmed and in lower case; nothing for an identity answer.
std::optional<std::string> content_coding(std::optional<std::string_view> content_encoding);

// The Content-Disposition value presents the answer as a file.
bool is_attachment_disposition(std::string_view value);

// The first usable `filename=` parameter of a Content-Disposition value, sanitised.
std::optional<std::string> disposition_filename(std::string_view value);

// text/html or application/xhtml+xml, parameters ignored; no header is false.
bool is_html_content_type(std::optional<std::string_view> value);

// A strict hand-off that did not come as an attachment is refused when this holds.
bool looks_like_web_page(std::optional<std::string_view> content_type, std::string_view probe_filename);

}  // namespace tvl::engine
