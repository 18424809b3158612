/*
 * Recognises signed, time-limited download links and judges their expiry. A link counts as signed
 * when its query has a signature key and an expiry key in one of the listed forms, or a sig key on
 * a /download/ path of the proxy host or its sub-domains. Error texts of such links are matched
 * against expiry markers, while the expiry moment itself is read only from X-Amz-Date and
 * X-Amz-Expires, and anything unparsable counts as not expired. signed_link_identity drops the
 * query so that two signings of one object compare equal.
 */
#include "engine/signed_links.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "common/web_url.hpp"
#include "engine/response_headers.hpp"
#include "engine/url.hpp"

namespace tvl::engine {
namespace {

// Matched as substrings of the lower-cased error text, so they must be written in lower case.
constexpr std::array<std::string_view, 8> EXPIRED_LINK_MARKERS = {
    "temporary signed download link expired",
    "temporary download link expired",
    "http 410",
    "410 gone",
    "http 403",
    "403 forbidden",
    "http 401",
    "401 unauthorized",
};

// The longest lifetime a duration in milliseconds can hold; beyond it the link counts as
// not expired rather than overflowing.
constexpr std::int64_t MAX_LIFETIME_SECONDS = std::numeric_limits<std::int64_t>::max() / 1000;

// Optional sign, then at least one digit; any other character or a value outside int64 gives
// nothing.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that the minimum value fits.
  std::int64_t n = 0;
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Checked before multiplying: n*10-d stays at or above MIN only when n >= (MIN+d)/10, and
    // division rounding toward zero makes that bound exact for negative n.
    if (n < (MIN + d) / 10) return std::nullopt;
    n = n * 10 - d;
  }
  if (!negative) {
    // The only value that cannot be negated; it parses when written with a minus sign and is
    // refused without one.
    if (n == MIN) return std::nullopt;
    n = -n;
  }
  return n;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Assumes both characters are digits, which the caller checked with all_digits.
int two_digits(std::string_view s, std::size_t at) {
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// 20240131T235959Z as a UTC moment; a date or time that does not exist gives nothing.
std::optional<std::int64_t> parse_signing_time(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  if (!all_digits(s.substr(0, 8)) || !all_digits(s.substr(9, 6))) return std::nullopt;
  std::tm tm{};
  // The year is read as four digits in two halves and stored relative to 1900. Example:
  // 20240131T235959Z gives tm_year 124 and tm_mon 0.
  tm.tm_year = two_digits(s, 0) * 100 + two_digits(s, 2) - 1900;
  tm.tm_mon = two_digits(s, 4) - 1;
  tm.tm_mday = two_digits(s, 6);
  tm.tm_hour = two_digits(s, 9);
  tm.tm_min = two_digits(s, 11);
  tm.tm_sec = two_digits(s, 13);
  const std::tm wanted = tm;
  const std::time_t t = timegm(&tm);
  // timegm normalises out-of-range fields (month 13, 30 February); a real moment comes back unchanged.
  if (tm.tm_year != wanted.tm_year || tm.tm_mon != wanted.tm_mon || tm.tm_mday != wanted.tm_mday ||
      tm.tm_hour != wanted.tm_hour || tm.tm_min != wanted.tm_min || tm.tm_sec != wanted.tm_sec)
    return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace

bool is_signed_temporary_url(std::string_view url_text) {
  const auto url = parse_url(url_text);
  if (!url) return false;
  bool signature = false;
  bool expiry = false;
  bool proxy_signature = false;
  if (url->query) {
    for (const auto& [raw_name, value] : query_pairs(*url->query)) {
      const std::string name = text::ascii_lower(raw_name);
      if (name == "sig") {
        signature = true;
        proxy_signature = true;
      } else if (name == "signature" || name == "x-amz-signature" || name == "x-goog-signature") {
        signature = true;
      } else if (name == "expires" || name == "x-amz-expires" || name == "x-goog-expires") {
        expiry = true;
      }
    }
  }
  if (signature && expiry) return true;
  if (!proxy_signature) return false;
  // With only a sig key, the link counts just on a /download/ path of the proxy host.
  if (!text::ascii_lower(url->path).starts_with("/download/")) return false;
  const std::string host = text::ascii_lower(url->host);
  const std::string proxy = text::ascii_lower(SIGNED_LINK_PROXY_HOST);
  // The leading dot keeps a longer domain that merely ends in the proxy's name from matching; only
  // the host itself or its sub-domains do.
  return host == proxy || host.ends_with("." + proxy);
}

bool is_expired_link_error(std::string_view url, std::string_view error_text) {
  // A link that is not signed gives false whatever the text says, so an ordinary 403 is not read
  // as an expired link.
  if (!is_signed_temporary_url(url)) return false;
  const std::string lower = text::ascii_lower(error_text);
  for (auto marker : EXPIRED_LINK_MARKERS)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

bool signed_url_expired_at(std::string_view url_text, std::int64_t now_unix_seconds) {
  const auto url = parse_url(url_text);
  if (!url || !url->query) return false;
  std::optional<std::string> date;
  std::optional<std::int64_t> lifetime;
  for (const auto& [raw_name, value] : query_pairs(*url->query)) {
    const std::string name = text::ascii_lower(raw_name);
    if (name == "x-amz-date") {
      // A repeated key overwrites the earlier value, so the last one wins, even when the last
      // lifetime does not parse.
      date = value;
    } else if (name == "x-amz-expires") {
      lifetime = parse_i64(value);
    }
  }
  if (!date || !lifetime) return false;
  const auto signed_at = parse_signing_time(*date);
  if (!signed_at) return false;
  // A negative lifetime counts as zero, so the link is expired from its signing moment on.
  const std::int64_t seconds = *lifetime < 0 ? 0 : *lifetime;
  if (seconds > MAX_LIFETIME_SECONDS) return false;
  // Both terms are far below the limits of 64 bits here, so the sum cannot overflow.
  return now_unix_seconds >= *signed_at + seconds;
}

bool signed_url_expired(std::string_view url) {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return signed_url_expired_at(url, static_cast<std::int64_t>(seconds));
}

Error expired_link_error() {
  return Error(std::string(EXPIRED_LINK_MESSAGE));
}

std::optional<std::string> signed_link_identity(std::string_view url_text) {
  if (!is_signed_temporary_url(url_text)) return std::nullopt;
  const auto url = parse_url(url_text);
  // A link without a host has no identity.
  if (!url || url->host.empty()) return std::nullopt;
  // The parser resolves dot segments and re-encodes escapes; the identity keeps the path as
  // the link writes it.
  const auto written = web_url::read_url(url_text);
  if (!written) return std::nullopt;
  // Query and fragment are left out, so links differing only in signature, expiry or other query
  // keys give the same identity.
  std::string identity = url->scheme + "://" + url->host;
  if (url->port) identity += ":" + std::to_string(*url->port);
  // An empty path is the root path of an HTTP request.
  return identity + (written->path.empty() ? "/" : written->path);
}

}  // namespace tvl::engine
