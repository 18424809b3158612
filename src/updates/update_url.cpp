#include "updates/update_url.hpp"

#include <cstdint>
#include <string>

#include "common/web_url.hpp"

namespace tvl::updates {
namespace {

// This check has always refused a host whose last label starts as a hex number far too large for
// an address ("0x" and twelve or more significant digits) and goes on with other letters; a browser
// takes such a host as a domain. Kept so that the same addresses are refused as before.
bool ends_in_overlong_hex_word(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  last.remove_prefix(2);
  std::uint64_t value = 0;
  for (char c : last) {
    const int d = web_url::hex_value(c);
    if (d < 0) return false;
    if (value > (std::uint64_t{1} << 40)) return true;
    value = value * 16 + static_cast<std::uint64_t>(d);
  }
  return false;
}

}  // namespace

Status validate_update_url(std::string_view text) {
  const auto url = web_url::read_url(text);
  if (!url) return fail(std::string(INVALID_UPDATE_URL));
  if (url->host_kind == web_url::HostKind::domain && ends_in_overlong_hex_word(url->host))
    return fail(std::string(INVALID_UPDATE_URL));
  if (url->scheme != "https") return fail(std::string(UPDATE_URL_NOT_HTTPS));
  if (url->host_kind == web_url::HostKind::none || url->host.empty())
    return fail(std::string(UPDATE_URL_NO_HOST));
  return {};
}

}  // namespace tvl::updates
