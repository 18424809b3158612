#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "engine/http_client.hpp"
#include "engine/request_headers.hpp"
#include "engine/state.hpp"

namespace tvl::engine {

// Total limit of each probe request; replaces the client's own limit.
inline constexpr std::chrono::seconds PROBE_TIMEOUT{12};

inline constexpr std::string_view PROBE_FAILED_MESSAGE = "server probe failed";
inline constexpr std::string_view PROBE_FALLBACK_FILENAME = "download.bin";

struct ProbeResult {
  std::optional<std::uint64_t> total_size;
  std::string final_url;
  std::string filename;  // sanitised, never empty
  std::optional<std::string> content_type;
  bool accept_ranges = false;  // only with a known size
  bool is_attachment = false;
  // Names the version of the file the probe saw (see file_validator); every ranged request of
  // the download asks for that version only.
  std::optional<std::string> validator;
  // The validator of the other kind the same answer named (see other_validator): a server that
  // later drops the one may still tell a change by the other.
  std::optional<std::string> other_validator;
  // The Content-Encoding the file is sent with (lower case), when not the identity: a file the
  // server stores encoded, whose bytes are saved as they come.
  std::optional<std::string> content_encoding;

  bool operator==(const ProbeResult&) const = default;
};

// Asks the server what `url` serves: a HEAD, then a GET of byte 0 when the HEAD answer is not
// enough. No body is read. `strict` also requires a non-HTML type and a disposition file name
// before the HEAD answer alone is trusted.
Result<ProbeResult> probe_url(HttpClient& client, std::string_view url,
                              const std::optional<RequestHeaders>& headers, bool strict);

inline Result<ProbeResult> probe_url(const AppState& state, std::string_view url,
                                     const std::optional<RequestHeaders>& headers, bool strict) {
  return probe_url(*state.http_client, url, headers, strict);
}

}  // namespace tvl::engine
