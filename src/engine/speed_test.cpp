/*
 * Measures download throughput by fetching a fixed-size sample over HTTP from a list of routes,
 * tried in order until one gives enough bytes: first the public speed-test service, then a ranged
 * GET on the maker's site. Each attempt times from just before the request to the end of the
 * transfer, takes latency when the response head arrives, and counts body bytes up to the sample
 * size, where it stops reading. Failures of every route are joined into one error. The result can
 * be written as JSON with bytes per second, latency, bytes and duration.
 */
#include "engine/speed_test.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>

#ifndef TVL_SPEED_TEST_HOST
#error "TVL_SPEED_TEST_HOST must name the host of the public speed-test service"
#endif

namespace tvl::engine {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Negative durations clamp to 0; milliseconds are truncated, so 1.9 ms counts as 1.
std::uint64_t whole_ms(SteadyClock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t bytes_per_second(std::uint64_t bytes, double seconds) {
  // The time is floored at 1 ms so the division never uses zero. Example: 10,000,000 bytes in 0.5
  // s gives 20,000,000 bytes per second.
  const double bps = static_cast<double>(bytes) / std::max(seconds, 0.001);
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (!(bps < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bps);
}

HttpRequest route_request(const SpeedTestRoute& route) {
  HttpRequest request;
  request.method = HttpMethod::get;
  request.url = route.url;
  request.headers = {
      {"User-Agent", std::string(SPEED_TEST_USER_AGENT)},
      {"Accept", "application/octet-stream,*/*;q=0.8"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Referer", route.referer},
  };
  // Only routes that ask for it send Range; with a sample of N bytes the header asks for bytes 0
  // to N-1, exactly N bytes.
  if (route.use_range)
    request.headers.push_back({"Range", "bytes=0-" + std::to_string(SPEED_TEST_SAMPLE_BYTES - 1)});
  return request;
}

std::string client_error_text(const HttpOutcome& out) {
  return out.error ? out.error->full() : std::string("unknown HTTP client error");
}

// One route: the sample, or the route's error text.
std::expected<SpeedTestResult, std::string> try_route(HttpClient& client, const SpeedTestRoute& route) {
  const HttpRequest request = route_request(route);
  const SteadyClock::time_point started = SteadyClock::now();
  std::uint64_t latency_ms = 0;
  std::optional<int> refused_status;
  std::uint64_t counted = 0;

  // Latency is taken from the head whatever its status; any status outside 2xx rejects the head
  // and is remembered so the error can name it.
  const HeadHandler on_head = [&](const ResponseHead& head) -> Status {
    latency_ms = whole_ms(SteadyClock::now() - started);
    if (head.status < 200 || head.status > 299) {
      refused_status = head.status;
      return fail("HTTP " + head.status_text());
    }
    return {};
  };
  // Counted, never kept; the rest of a longer body is dropped unread.
  const BodyHandler on_body = [&](std::span<const char> chunk) -> bool {
    // Adds at most the bytes still missing from the sample, so counted never exceeds
    // SPEED_TEST_SAMPLE_BYTES; returning false once it is reached aborts the body.
    counted += std::min<std::uint64_t>(chunk.size(), SPEED_TEST_SAMPLE_BYTES - counted);
    return counted < SPEED_TEST_SAMPLE_BYTES;
  };

  const HttpOutcome out = client.send(request, on_head, on_body);
  switch (out.end) {
    case HttpEnd::completed:
      break;
    case HttpEnd::body_aborted:
      // The body handler aborts once the sample is full, so that abort is a success; an earlier
      // one is a failure.
      if (counted >= SPEED_TEST_SAMPLE_BYTES) break;
      return std::unexpected(route.name + ": transfer interrupted (" + client_error_text(out) + ")");
    case HttpEnd::head_rejected:
      // A head refused by the status check above names the status; otherwise the client rejected
      // it for its own reason.
      if (refused_status) return std::unexpected(route.name + ": HTTP " + status_text(*refused_status));
      return std::unexpected(route.name + ": request failed (" + client_error_text(out) + ")");
    case HttpEnd::stream_failed:
      return std::unexpected(route.name + ": transfer interrupted (" + client_error_text(out) + ")");
    case HttpEnd::send_failed:
    case HttpEnd::interrupted:
      return std::unexpected(route.name + ": request failed (" + client_error_text(out) + ")");
  }

  // Even a completed transfer must reach SPEED_TEST_MIN_BYTES; a short body ends here with its
  // byte count.
  if (counted < SPEED_TEST_MIN_BYTES)
    return std::unexpected(route.name + ": response sample was too small (" + std::to_string(counted) +
                           " bytes)");
  // The elapsed time runs from before send, so connecting, redirects and the head all count toward
  // the duration.
  const SteadyClock::duration elapsed = SteadyClock::now() - started;
  SpeedTestResult result;
  result.latency_ms = latency_ms;
  result.bytes_tested = counted;
  result.duration_ms = whole_ms(elapsed);
  result.download_bps = bytes_per_second(counted, std::chrono::duration<double>(elapsed).count());
  return result;
}

}  // namespace

SpeedTestPeers default_speed_test_peers() {
  return {"https://" TVL_SPEED_TEST_HOST, "https://" TVL_WEBSITE_HOST};
}

std::vector<SpeedTestRoute> speed_test_routes(const SpeedTestPeers& peers, std::uint64_t meas_id) {
  return {
      {peers.public_service + "/__down?bytes=" + std::to_string(SPEED_TEST_SAMPLE_BYTES) +
           "&measId=" + std::to_string(meas_id),
       "Cloudflare", peers.public_service + "/", false},
      {peers.maker_site + "/api/tvl-download", "Tovrel fallback", peers.maker_site + "/software/tvl", true},
  };
}

HttpClientOptions speed_test_client_options() {
  HttpClientOptions o;
  // These limits, HTTP/1 only and proxies taken from the environment, hold for every route of one
  // test.
  o.connect_timeout = std::chrono::seconds(12);
  o.total_timeout = std::chrono::seconds(45);
  o.idle_timeout = std::chrono::seconds(15);
  o.max_redirects = 8;
  o.version = HttpVersionPolicy::http1_only;
  o.proxies_from_env = true;
  return o;
}

Result<SpeedTestResult> measure_download_speed(HttpClient& client,
                                               const std::vector<SpeedTestRoute>& routes) {
  std::string errors;
  // Routes are tried in order and the first success ends the loop; each failure is appended to
  // errors, separated by "; ".
  for (const auto& route : routes) {
    auto sample = try_route(client, route);
    if (sample) return *sample;
    if (!errors.empty()) errors += "; ";
    errors += sample.error();
  }
  // Also reached with an empty route list, then with no route errors after the message.
  return fail(std::string(SPEED_TEST_NO_ROUTE_MESSAGE) + errors);
}

Result<SpeedTestResult> network_speed_test(const SpeedTestPeers& peers, const HttpClientOptions& options) {
  auto client = HttpClient::create(options);
  // A client that cannot be created fails the whole test with the client message added; no route
  // is tried.
  if (!client) return fail(std::move(client.error()).context(std::string(SPEED_TEST_CLIENT_MESSAGE)));
  return measure_download_speed(**client, speed_test_routes(peers, unix_ms_now()));
}

json::Json speed_test_result_to_json(const SpeedTestResult& result) {
  json::Json j = json::Json::object();
  j["download_bps"] = result.download_bps;
  j["latency_ms"] = result.latency_ms;
  j["bytes_tested"] = result.bytes_tested;
  j["duration_ms"] = result.duration_ms;
  return j;
}

}  // namespace tvl::engine
