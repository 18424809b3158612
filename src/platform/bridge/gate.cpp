#include "platform/bridge/gate.hpp"

#include <charconv>
#include <cstdlib>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/text.hpp"
#include "platform/bridge/routes.hpp"

namespace tvl::platform {

Result<std::string> random_hex_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return fail("random source unavailable");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0f];
  }
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // The length of the token is no secret; its bytes are.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<int> bridge_port_from_env() {
  const char* text = std::getenv("TVL_BRIDGE_PORT");
  if (text == nullptr || *text == '\0') return 0;
  std::string_view s(text);
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port < 0 || port > 65535) {
    return fail("invalid TVL_BRIDGE_PORT `" + std::string(s) + "`");
  }
  return port;
}

bool bridge_host_matches(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (text::ascii_iequals(host, std::string(name) + suffix)) return true;
    // Browsers leave out the scheme's default port.
    if (port == 80 && text::ascii_iequals(host, name)) return true;
  }
  return false;
}

namespace bridge {

namespace {

// The media type of a Content-Type value, without its parameters and blanks.
std::string_view media_type(std::string_view content_type) {
  return text::trim_blanks(content_type.substr(0, content_type.find(';')));
}

bool own_origin(std::string_view origin, int port) {
  constexpr std::string_view SCHEME = "http://";
  return origin.size() > SCHEME.size() && text::ascii_iequals(origin.substr(0, SCHEME.size()), SCHEME) &&
         bridge_host_matches(origin.substr(SCHEME.size()), port);
}

}  // namespace

bool shows_token(const Request& head, std::string_view token) {
  const std::string_view auth = head.header("Authorization");
  constexpr std::string_view BEARER = "Bearer ";
  if (auth.starts_with(BEARER)) return secrets_equal(auth.substr(BEARER.size()), token);
  // An event source cannot set a header.
  if (head.method == "GET" && head.path == "/events") {
    if (auto given = head.query_value("token")) return secrets_equal(*given, token);
  }
  return false;
}

std::optional<Refusal> refusal(const Request& head, int port, std::string_view token) {
  // Another name for this address (a rebound DNS name) is another site.
  if (!bridge_host_matches(head.header("Host"), port))
    return Refusal{421, "this bridge answers only as 127.0.0.1:" + std::to_string(port) +
                            " or localhost:" + std::to_string(port)};
  // A page on another port of this machine is another origin but the same site (SameSite and
  // cookies ignore ports), so the origin decides; browsers name it on every request that can
  // change something.
  if (head.has_header("Origin") && !own_origin(head.header("Origin"), port))
    return Refusal{403, "requests from other origins are refused"};
  const std::string_view site = head.header("Sec-Fetch-Site");
  if (text::ascii_iequals(site, "cross-site") || text::ascii_iequals(site, "same-site"))
    return Refusal{403, "requests from other sites are refused"};
  // Only the routes that say so are public; what no route takes may act, for all the gate knows.
  const auto route = match_route(head.method, head.path);
  if (route && !route->needs_token) return std::nullopt;
  if (!shows_token(head, token)) return Refusal{401, "unauthorized"};
  // A form or a plain cross-site fetch cannot send this type, so a body of another type is no
  // command of the page's.
  if (head.method == "POST" &&
      !text::ascii_iequals(media_type(head.header("Content-Type")), "application/json"))
    return Refusal{415, "the body must be sent as application/json"};
  return std::nullopt;
}

}  // namespace bridge

}  // namespace tvl::platform
