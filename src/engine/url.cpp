/*
 * Parses absolute URLs with libcurl's URL API, and decodes form-encoded query strings into
 * name/value pairs. parse_url trims the input, lets curl normalise it, lower-cases the scheme and
 * host, and then reads each part back. The whole text is read last, so it carries the lowered
 * host.
 */
#include "engine/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "common/text.hpp"
#include "common/web_url.hpp"

namespace tvl::engine {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string that curl allocated and frees it with curl_free when the scope ends, also on an
// early return.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// Absent both when curl reports an error for the part and when it gives back no string.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags) {
  CurlString s;
  if (curl_url_get(u, part, &s.p, flags) != CURLUE_OK || s.p == nullptr) return std::nullopt;
  return std::string(s.p);
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  const std::string input = web_url::strip_input(text);
  UrlHandle u(curl_url());
  if (!u) return fail("out of memory");
  // CURLU_NON_SUPPORT_SCHEME accepts schemes curl cannot fetch itself; CURLU_URLENCODE
  // percent-encodes spaces and non-ASCII bytes.
  const CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));

  Url url;
  url.scheme = get_part(u.get(), CURLUPART_SCHEME, 0).value_or("");
  url.scheme = text::ascii_lower(url.scheme);
  if (auto host = get_part(u.get(), CURLUPART_HOST, 0)) {
    *host = text::ascii_lower(*host);
    // The lowered host is written back into the handle, so the whole URL read below uses it; if
    // curl refuses it, url.host stays empty.
    if (curl_url_set(u.get(), CURLUPART_HOST, host->c_str(), 0) == CURLUE_OK) url.host = std::move(*host);
  }
  if (auto port = get_part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    // curl has already checked the range.
    url.port = static_cast<std::uint16_t>(std::stoul(*port));
  }
  url.path = get_part(u.get(), CURLUPART_PATH, 0).value_or("/");
  url.query = get_part(u.get(), CURLUPART_QUERY, 0);
  auto whole = get_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!whole) return fail("URL cannot be written back");
  url.text = std::move(*whole);
  return url;
}

std::string form_decode(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    // For example, "a%2Bb+c%zz" decodes to "a+b c%zz". An escape needs two hex digits after the
    // '%', so a '%' in one of the last two places stays as written.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < component.size() && web_url::hex_value(component[i + 1]) >= 0 &&
               web_url::hex_value(component[i + 2]) >= 0) {
      out +=
          static_cast<char>(web_url::hex_value(component[i + 1]) * 16 + web_url::hex_value(component[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return text::to_utf8_lossy(out);
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t begin = 0;
  // The <= lets the loop run once after a trailing '&'. Empty pieces are skipped, so "a=1&&b"
  // gives ("a","1") and ("b",""), and an empty query gives no pairs.
  while (begin <= query.size()) {
    std::size_t end = query.find('&', begin);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(begin, end - begin);
    begin = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace tvl::engine
