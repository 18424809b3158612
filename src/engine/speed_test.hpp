#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "engine/http_client.hpp"

namespace tvl::engine {

// The most bytes counted per route, and the size asked of the peers.
inline constexpr std::uint64_t SPEED_TEST_SAMPLE_BYTES = 12'000'000;
// The fewest bytes that make a usable sample.
inline constexpr std::uint64_t SPEED_TEST_MIN_BYTES = 131'072;

inline constexpr std::string_view SPEED_TEST_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36 TovrelDownloadManager/1.0.7";

inline constexpr std::string_view SPEED_TEST_CLIENT_MESSAGE =
    "could not create the network speed-test client";
inline constexpr std::string_view SPEED_TEST_NO_ROUTE_MESSAGE =
    "network speed test could not reach a usable test route: ";

struct SpeedTestRoute {
  std::string url;
  std::string name;  // first word of each of the route's error texts
  std::string referer;
  bool use_range = false;

  bool operator==(const SpeedTestRoute&) const = default;
};

struct SpeedTestResult {
  std::uint64_t download_bps = 0;
  std::uint64_t latency_ms = 0;    // start of the request to the response head
  std::uint64_t bytes_tested = 0;  // at most SPEED_TEST_SAMPLE_BYTES
  std::uint64_t duration_ms = 0;   // start of the request to the end of reading

  bool operator==(const SpeedTestResult&) const = default;
};

// Origins ("scheme://host[:port]", no trailing slash) of the two test peers.
struct SpeedTestPeers {
  std::string public_service;  // the public speed-test service
  std::string maker_site;      // the maker's web site
};

// HTTPS on the hosts fixed at build time.
SpeedTestPeers default_speed_test_peers();

// The public service first (with `meas_id` in its query), then the maker's ranged fallback.
std::vector<SpeedTestRoute> speed_test_routes(const SpeedTestPeers& peers, std::uint64_t meas_id);

// HTTP/1.1 only, with the test's own connect, request and idle limits.
HttpClientOptions speed_test_client_options();

// Tries the routes one after the other and answers with the first usable sample; otherwise fails
// with every route's error in route order.
Result<SpeedTestResult> measure_download_speed(HttpClient& client, const std::vector<SpeedTestRoute>& routes);

// The command: builds the client, reads the clock for the query and measures.
Result<SpeedTestResult> network_speed_test(const SpeedTestPeers& peers = default_speed_test_peers(),
                                           const HttpClientOptions& options = speed_test_client_options());

// {"download_bps":..,"latency_ms":..,"bytes_tested":..,"duration_ms":..}
json::Json speed_test_result_to_json(const SpeedTestResult& result);

}  // namespace tvl::engine
