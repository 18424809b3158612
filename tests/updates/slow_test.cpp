/*
 * Checks the limit that update_check_client_options ships with against two stalls. One stalls for
 * 14 seconds after 3 body bytes and must fail as an invalid manifest; the other delays the head
 * for 14 seconds and must fail as unreachable.
 */
#include <gtest/gtest.h>

#include "support/tls_server.hpp"
#include "updates/update_check.hpp"

namespace tvl::updates {
namespace {

using namespace std::chrono_literals;

// The shipped 12-second limit, counted from sending until the whole body is read.
TEST(UpdateCheckLimitTest, StallsBeyondTwelveSeconds) {
  test::TlsTestServer server;
  const std::string manifest =
      R"({"version":"1.0.8","download_url":"https://h/x","sha256":")" + std::string(64, 'a') + "\"}";
  test::TlsRoute body;
  body.body = manifest;
  body.stall_after = 3;
  body.stall = 14s;
  test::TlsRoute head;
  head.body = manifest;
  head.head_delay = 14s;
  server.route("/body", body);
  server.route("/head", head);
  auto options = update_check_client_options();
  options.ca_file = server.ca_file().string();

  for (const auto& [path, error] :
       {std::pair{"/body", UPDATE_MANIFEST_INVALID}, {"/head", UPDATE_SERVICE_UNREACHABLE}}) {
    const auto started = std::chrono::steady_clock::now();
    auto r = check_for_updates(server.url(path), options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().outer(), error);
    // At least 11.5 seconds and less than 14 seconds, so the limit, not the end of the stall,
    // ended the check.
    EXPECT_GE(took, 11500ms) << path;
    EXPECT_LT(took, 14s) << path;
  }
}

}  // namespace
}  // namespace tvl::updates
