#pragma once

#include <expected>
#include <string>
#include <string_view>

// A URL read the way a browser's URL parser reads it, as far as the scheme and the host. Links and
// update addresses are handed over as typed, so a check that read them differently (a back slash in
// the authority, say) would pass a URL that goes to a host the check never saw.

namespace tvl::web_url {

// The value of a hexadecimal digit, or -1.
int hex_value(char c);

// Each %XX as its byte; a % not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The text without the C0 controls and spaces at either end and without tabs and line breaks inside.
std::string strip_input(std::string_view text);

enum class HostKind { none, domain, ipv4, ipv6, opaque };

struct WebUrl {
  std::string scheme;  // ASCII lower case
  HostKind host_kind = HostKind::none;
  // domain: percent-decoded, ASCII lower case (other bytes unmapped); ipv4: dotted decimal;
  // ipv6: in brackets, ASCII lower case; opaque: as written; none: empty.
  std::string host;
  // After the authority, up to the query or fragment, exactly as written (no dot segments
  // resolved, no escapes changed); empty when nothing is written there or the URL has no host.
  std::string path;
};

// Where reading stopped: no scheme, an authority that does not parse (user info, port), or a host
// the host rules refuse.
enum class Fault { scheme, authority, host };

struct UrlFailure {
  Fault fault = Fault::scheme;
  std::string scheme;     // set unless the fault is the scheme
  std::string host_text;  // the host as written, for a host fault
};

// A file URL's host is not read (host_kind none). A non-special URL has an opaque host only after "//".
std::expected<WebUrl, UrlFailure> read_url(std::string_view text);

}  // namespace tvl::web_url
