#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tvl::engine {

// An absolute URL taken apart. Spaces and non-ASCII bytes are percent-encoded, dot segments
// are resolved, and a port equal to the scheme's default is dropped.
struct Url {
  std::string text;                   // the whole URL as the parser writes it
  std::string scheme;                 // lower case
  std::string host;                   // ASCII lower case; empty when the URL has none
  std::optional<std::uint16_t> port;  // only a port other than the scheme's default
  std::string path;                   // "/" at least for http and https
  std::optional<std::string> query;   // without the "?"; absent when the URL has none
};

// Fails with the parser's own message for a text that is no absolute URL.
Result<Url> parse_url(std::string_view text);

// Name/value pairs of a query decoded as form data: "+" is a blank, percent-escapes are
// decoded, an ill-formed escape stays as written and empty pieces between "&" are skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// One form-data component decoded as above; invalid UTF-8 after decoding becomes U+FFFD.
std::string form_decode(std::string_view component);

}  // namespace tvl::engine
