/*
 * Reads a URL's scheme, host and path the way a browser reads them, giving a WebUrl or a
 * UrlFailure that says which stage refused the text. read_url strips the input and reads the
 * scheme. It then stops early for file URLs and for non-special URLs without "//". Otherwise it
 * cuts the authority at the first path, query or fragment mark and hands it to authority_host,
 * which drops user info and checks the port. The host text then goes to special_host for special
 * schemes, which percent-decodes, lower-cases and rewrites numeric IPv4 forms, or to opaque_host
 * for the rest.
 */
#include "common/web_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/text.hpp"

// libcurl's URL API is not enough here: it refuses forms a browser accepts ("https:host/x", back
// slashes, numeric IPv4 forms) and accepts hosts a browser refuses.

namespace tvl::web_url {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Bytes that no host may hold, special or opaque; the domain test below adds the other C0
// controls, % and DEL to these.
bool forbidden_host_char(unsigned char c) {
  if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ') return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so an escaped forbidden byte such as %2F is refused just like a
// written slash.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// An IPv4 part: decimal, octal with a leading 0, hex with 0x; nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // A leading 0x picks hex and a leading 0 with more after it picks octal, so "0x1A" is 26, "017"
  // is 15 and a lone "0" stays decimal 0; "0x" with no digits reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    // Anything past 2^32 is out of range already; saturating keeps the arithmetic safe.
    value = std::min(value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d),
                     std::uint64_t{1} << 40);
  }
  return value;
}

// Whether the host's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view host) {
  // A trailing dot is dropped first, so "example.1." still ends in a number.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  // An all-digit label counts even when it is not a valid number: "a.08" ends in a number, then
  // fails ipv4_address because 8 is no octal digit, and the host is refused.
  if (digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

// Every part but the last must fit a byte, and the last fills the bytes that remain. "192.168.1"
// gives parts 192, 168 and 1; the last must stay below 2^16, and the address is
// (192<<24)+(168<<16)+1, written back as 192.168.0.1.
std::optional<std::uint32_t> ipv4_address(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::uint64_t parts[4];
  std::size_t count = 0;
  for (;;) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // A fifth part refuses the host, and the test comes before parsing, so parts never gets more
    // than its four slots.
    if (count == 4) return std::nullopt;
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (parts[i] > 255) return std::nullopt;
  // count is 1 to 4 here, so the last part's limit runs from 2^32 for a lone number down to 2^8
  // for four parts.
  if (parts[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = parts[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string dotted(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// "[...]" with a valid IPv6 address inside, in lower case.
std::optional<std::string> ipv6_literal(std::string_view host) {
  // The caller has already seen the '['; at least one byte must lie between the brackets, and
  // inet_pton alone decides whether it is an IPv6 address.
  if (host.size() < 3 || host.back() != ']') return std::nullopt;
  const std::string inner(host.substr(1, host.size() - 2));
  in6_addr addr{};
  if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
  // The address keeps its written spelling apart from case; it is not rewritten to a shortest
  // form.
  return text::ascii_lower(host);
}

std::optional<WebUrl> special_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    auto literal = ipv6_literal(host);
    if (!literal) return std::nullopt;
    return WebUrl{{}, HostKind::ipv6, std::move(*literal)};
  }
  // Decoding comes before the UTF-8 and character checks, so a byte hidden as %XX is judged like
  // one written plainly; bytes from 0x80 up are left to the UTF-8 check.
  std::string domain = percent_decode(host);
  if (!text::is_valid_utf8(domain)) return std::nullopt;
  domain = text::ascii_lower(domain);
  for (unsigned char c : domain)
    if (c < 0x80 && forbidden_domain_char(c)) return std::nullopt;
  if (domain.empty()) return std::nullopt;
  if (ends_in_number(domain)) {
    const auto address = ipv4_address(domain);
    if (!address) return std::nullopt;
    return WebUrl{{}, HostKind::ipv4, dotted(*address)};
  }
  return WebUrl{{}, HostKind::domain, std::move(domain)};
}

// Non-special hosts are kept as written, with no decoding or lower-casing; only a bracketed host
// gets the IPv6 check, and an empty host is accepted.
std::optional<WebUrl> opaque_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto literal = ipv6_literal(host);
    if (!literal) return std::nullopt;
    return WebUrl{{}, HostKind::ipv6, std::move(*literal)};
  }
  for (unsigned char c : host)
    if (forbidden_host_char(c)) return std::nullopt;
  return WebUrl{{}, HostKind::opaque, std::string(host)};
}

// User info and port are checked and dropped; what remains is the host as written.
std::optional<std::string_view> authority_host(std::string_view authority) {
  // The last '@' ends the user info, so "a@b@host" keeps "host"; an '@' with nothing after it
  // refuses the authority.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  std::size_t host_end = 0;
  bool in_brackets = false;
  // A colon inside brackets belongs to an IPv6 literal, so the port starts at the first colon
  // outside them: "[::1]:8080" splits into "[::1]" and "8080".
  while (host_end < authority.size()) {
    const char c = authority[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
    ++host_end;
  }
  const std::string_view host = authority.substr(0, host_end);
  // The port must be decimal and at most 65535 and is never kept; an empty port after the colon
  // passes, but a port with no host does not.
  if (host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
  }
  return host;
}

}  // namespace

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a % followed by two hex digits is decoded, so "%4" and "%zz" are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string strip_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::expected<WebUrl, UrlFailure> read_url(std::string_view text) {
  const std::string input = strip_input(text);
  std::string_view rest = input;
  // The scheme must start with a letter and run to a ':' over letters, digits, '+', '-' and '.';
  // anything else, or no colon at all, is a scheme fault (UrlFailure's defaults).
  if (rest.empty() || !is_alpha(rest.front())) return std::unexpected(UrlFailure{});
  std::size_t n = 0;
  while (n < rest.size() &&
         (is_alpha(rest[n]) || is_digit(rest[n]) || rest[n] == '+' || rest[n] == '-' || rest[n] == '.'))
    ++n;
  if (n == rest.size() || rest[n] != ':') return std::unexpected(UrlFailure{});
  WebUrl url;
  url.scheme = text::ascii_lower(rest.substr(0, n));
  rest.remove_prefix(n + 1);
  const bool special = is_special(url.scheme);

  // A file URL may have an empty host, and no caller needs its host.
  if (url.scheme == "file") return url;
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return url;  // opaque path, no host
  }
  const auto end = rest.find_first_of(special ? "/\\?#" : "/?#");
  const auto host_text = authority_host(rest.substr(0, end));
  if (!host_text) return std::unexpected(UrlFailure{Fault::authority, url.scheme, {}});
  auto host = special ? special_host(*host_text) : opaque_host(*host_text);
  if (!host) return std::unexpected(UrlFailure{Fault::host, url.scheme, std::string(*host_text)});
  url.host_kind = host->host_kind;
  url.host = std::move(host->host);
  // The path begins at the mark that ended the authority and runs to the first ? or #; when that
  // mark is itself ? or #, the path stays empty.
  if (end != std::string_view::npos) {
    const std::string_view after = rest.substr(end);
    url.path = std::string(after.substr(0, after.find_first_of("?#")));
  }
  return url;
}

}  // namespace tvl::web_url
