#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/bridge/message.hpp"

// Who may ask the bridge what: pure checks of a request's head, made before anything of it runs.
namespace tvl::platform {

// `bytes` random bytes from the system's generator, as lower-case hex.
Result<std::string> random_hex_token(std::size_t bytes);

// Compares two secrets in time independent of where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

// Whether a Host header value names the bridge on `port`: 127.0.0.1 or localhost with the port,
// or without it when the port is 80, the scheme's default that browsers leave out.
bool bridge_host_matches(std::string_view host, int port);

// TVL_BRIDGE_PORT as a port number: 0 when unset or empty.
Result<int> bridge_port_from_env();

namespace bridge {

// Why a request is turned away, as its status and the text of its error.
struct Refusal {
  int status;
  std::string text;
  bool operator==(const Refusal&) const = default;
};

// Whether the request carries the token: as "Authorization: Bearer", or on GET /events as ?token=.
bool shows_token(const Request& head, std::string_view token);

// Why the head of a request for the bridge on `port` is refused; none when it may go on.
std::optional<Refusal> refusal(const Request& head, int port, std::string_view token);

}  // namespace bridge

}  // namespace tvl::platform
