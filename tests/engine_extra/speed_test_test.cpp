/*
 * Exercises the network speed test against one local HTTP server that answers for both peers. The
 * public route is tried first, and the maker's ranged route is tried only after the public one
 * fails. The result reports speed, latency, bytes tested and duration. Routes are built with
 * `body_of`, which serves a body of a given size, and with `status_only`, which answers with a
 * chosen status, as the expected messages show. The tests cover the requests each route receives,
 * how the sample is capped or refused for its size, how both failures are reported in route order,
 * transport failures, the time limit and a client that cannot be built.
 */
#include "engine/speed_test.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/http_server.hpp"

namespace tvl::test {
namespace {

using namespace std::chrono_literals;
using engine::SPEED_TEST_SAMPLE_BYTES;

constexpr std::string_view PUBLIC_PATH = "/__down";
constexpr std::string_view MAKER_PATH = "/api/tvl-download";

Route body_of(std::uint64_t size) {
  Route r;
  r.size = size;
  return r;
}

Route status_only(int status) {
  Route r;
  r.size = 1'000'000;
  r.status_from = {{1, status}};
  return r;
}

class SpeedTest : public ::testing::Test {
 protected:
  // Both peers point at the same server; only the request paths tell the two routes apart.
  engine::SpeedTestPeers peers() const { return {server.url(""), server.url("")}; }

  Result<engine::SpeedTestResult> run(
      engine::HttpClientOptions options = engine::speed_test_client_options()) {
    return engine::network_speed_test(peers(), options);
  }

  // The figures hang together: one start for both times, speed over the whole time.
  static void expect_plausible(const engine::SpeedTestResult& r) {
    EXPECT_LE(r.latency_ms, r.duration_ms);
    // The upper bound divides the bytes by the duration, with the duration raised to at least 1 ms
    // so it never divides by zero. The lower bound allows one more millisecond and one less byte
    // per second for rounding. For example, 200000 bytes in 40 ms must give between about 4878048
    // and 5000000 bytes per second.
    const double upper = static_cast<double>(r.bytes_tested) * 1000.0 / std::max<double>(r.duration_ms, 1.0);
    const double lower =
        static_cast<double>(r.bytes_tested) * 1000.0 / static_cast<double>(r.duration_ms + 1) - 1;
    EXPECT_LE(static_cast<double>(r.download_bps), upper);
    EXPECT_GE(static_cast<double>(r.download_bps), lower);
  }

  HttpTestServer server;
};

TEST_F(SpeedTest, RefusedPublicServiceFallsBackToTheMakersRangedRoute) {
  // The public route refuses with 403, so the test has to fall back. The maker route serves 1000
  // bytes more than a sample, which shows the transfer stops at the sample size.
  server.route(std::string(PUBLIC_PATH), status_only(403));
  server.route(std::string(MAKER_PATH), body_of(SPEED_TEST_SAMPLE_BYTES + 1000));
  // Read before the run, this is the lower bound for the measId timestamp.
  const auto before = std::chrono::system_clock::now();

  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().full();
  EXPECT_EQ(result->bytes_tested, SPEED_TEST_SAMPLE_BYTES);
  expect_plausible(*result);

  const auto first = server.requests_for(PUBLIC_PATH);
  const auto second = server.requests_for(MAKER_PATH);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);

  // bytes first, then the clock in milliseconds read at the start.
  const std::string prefix = std::string(PUBLIC_PATH) + "?bytes=12000000&measId=";
  ASSERT_TRUE(first[0].target.starts_with(prefix)) << first[0].target;
  // The measId is whatever follows the prefix, parsed as an unsigned number of milliseconds.
  const auto meas_id = std::stoull(first[0].target.substr(prefix.size()));
  const auto ms = [](auto t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  EXPECT_GE(meas_id, ms(before));
  EXPECT_LE(meas_id, ms(std::chrono::system_clock::now()));

  // The public route gets the server root as Referer and no Range header. The fallback asks for
  // bytes 0 to 11999999, which is 12000000 bytes because the end is inclusive.
  EXPECT_EQ(first[0].header("Referer"), server.url("/"));
  EXPECT_EQ(first[0].header("Range"), std::nullopt);
  EXPECT_EQ(second[0].target, MAKER_PATH);
  EXPECT_EQ(second[0].header("Referer"), server.url("/software/tvl"));
  EXPECT_EQ(second[0].header("Range"), "bytes=0-11999999");

  const std::vector<std::pair<std::string, std::string>> sent = {
      {"User-Agent", std::string(engine::SPEED_TEST_USER_AGENT)},
      {"Accept", "application/octet-stream,*/*;q=0.8"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Referer", server.url("/software/tvl")},
      {"Range", "bytes=0-11999999"},
  };
  // Only headers named in `sent` are kept, in the order the request carried them. The comparison
  // therefore checks both values and order, and ignores any headers the client library adds on its
  // own.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : second[0].headers)
    for (const auto& [name, value] : sent)
      if (h.first == name) ours.push_back(h);
  EXPECT_EQ(ours, sent);
}

TEST_F(SpeedTest, SampleSizes) {
  struct Case {
    std::uint64_t served;
    std::optional<std::uint64_t> tested;  // none: too small
  };
  // A body at or above the minimum is tested in full up to the sample size, and a 30000000-byte
  // body is cut to the sample. One byte under the minimum is refused.
  const std::vector<Case> cases = {
      {200'000, 200'000},
      {engine::SPEED_TEST_MIN_BYTES, engine::SPEED_TEST_MIN_BYTES},
      {engine::SPEED_TEST_MIN_BYTES - 1, std::nullopt},
      {100'000, std::nullopt},
      {SPEED_TEST_SAMPLE_BYTES, SPEED_TEST_SAMPLE_BYTES},
      {30'000'000, SPEED_TEST_SAMPLE_BYTES},
  };
  // The fallback always answers 500, so each case's outcome depends only on the size of the public
  // route's body.
  server.route(std::string(MAKER_PATH), status_only(500));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.served);
    server.route(std::string(PUBLIC_PATH), body_of(c.served));
    auto result = run();
    if (c.tested) {
      ASSERT_TRUE(result.has_value()) << result.error().full();
      EXPECT_EQ(result->bytes_tested, *c.tested);
      expect_plausible(*result);
    } else {
      ASSERT_FALSE(result.has_value());
      // The error joins both routes' reasons in the order they were tried, with the public route's
      // size complaint first.
      EXPECT_EQ(result.error().outer(),
                "network speed test could not reach a usable test route: Cloudflare: response sample was too "
                "small (" +
                    std::to_string(c.served) + " bytes); Tovrel fallback: HTTP 500 Internal Server Error");
    }
  }
}

TEST_F(SpeedTest, BothRoutesFailingListsBothInRouteOrder) {
  struct Case {
    int public_status;
    int maker_status;
    std::string message;
  };
  // 599 has no reason phrase and is shown as "<unknown status code>". A 302 counts as a failure of
  // the route like any other status.
  const std::vector<Case> cases = {
      {404, 403, "Cloudflare: HTTP 404 Not Found; Tovrel fallback: HTTP 403 Forbidden"},
      {599, 302, "Cloudflare: HTTP 599 <unknown status code>; Tovrel fallback: HTTP 302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server.route(std::string(PUBLIC_PATH), status_only(c.public_status));
    server.route(std::string(MAKER_PATH), status_only(c.maker_status));
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().outer(), "network speed test could not reach a usable test route: " + c.message);
  }
}

TEST_F(SpeedTest, UnreachablePeerIsARequestFailure) {
  std::string closed;
  {
    HttpTestServer gone;
    // The scoped server is destroyed at the closing brace, which leaves a URL that nothing listens
    // on.
    closed = gone.url("");
  }
  server.route(std::string(MAKER_PATH), body_of(200'000));
  // A refused connection to the public peer still lets the fallback peer succeed, here with the
  // default client options.
  auto result = engine::network_speed_test({closed, server.url("")});
  ASSERT_TRUE(result.has_value()) << result.error().full();
  EXPECT_EQ(result->bytes_tested, 200'000u);

  auto both = engine::network_speed_test({closed, closed});
  ASSERT_FALSE(both.has_value());
  const std::string& text = both.error().outer();
  const std::string head =
      "network speed test could not reach a usable test route: Cloudflare: request failed (";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // The client's reason text varies by platform, so only the frame around each reason is checked.
  const auto sep = text.find("); Tovrel fallback: request failed (");
  ASSERT_NE(sep, std::string::npos) << text;
  EXPECT_GT(sep, head.size());  // the client's own reason is in the brackets
  EXPECT_TRUE(text.ends_with(")")) << text;
}

TEST_F(SpeedTest, BodyCutShortByTheTimeLimitIsAnInterruptedTransfer) {
  // Far more than the minimum arrives before the limit, but the sample never finishes.
  Route slow = body_of(8'000'000);
  // At 1000000 bytes per second, the 8000000-byte body would need about 8 s, far past the 1500 ms
  // limit, so neither route finishes its sample.
  slow.rate_limit_bps = 1'000'000;
  server.route(std::string(PUBLIC_PATH), slow);
  server.route(std::string(MAKER_PATH), slow);
  auto options = engine::speed_test_client_options();
  options.total_timeout = 1500ms;

  auto result = run(options);
  ASSERT_FALSE(result.has_value());
  const std::string& text = result.error().outer();
  EXPECT_TRUE(
      text.starts_with("network speed test could not reach a usable test route: Cloudflare: "
                       "transfer interrupted ("))
      << text;
  EXPECT_NE(text.find("; Tovrel fallback: transfer interrupted ("), std::string::npos) << text;
}

TEST_F(SpeedTest, ClientThatCannotBeBuiltEndsTheTest) {
  auto options = engine::speed_test_client_options();
  // A buffer size of zero makes creating the client fail. The server must then see no request,
  // because the client is built before either route is tried.
  options.buffer_size = 0;
  auto result = run(options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().outer(), "could not create the network speed-test client");
  EXPECT_TRUE(server.requests().empty());
}

TEST(SpeedTestResult, SerialisesItsFourFiguresInOrder) {
  // Aggregate order gives 1 to download_bps, 2 to latency_ms, 3 to bytes_tested and 4 to
  // duration_ms, and the JSON keeps that order.
  EXPECT_EQ(json::dump_compact(engine::speed_test_result_to_json({1, 2, 3, 4})),
            R"({"download_bps":1,"latency_ms":2,"bytes_tested":3,"duration_ms":4})");
}

}  // namespace
}  // namespace tvl::test
