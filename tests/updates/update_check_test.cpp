/*
 * Tests check_for_updates against manifests served by a local TLS test server, using
 * update_client_options with the server's CA added. They cover version comparison against the
 * current version 1.0.7, normalisation of the digest and version, and a distinct error for each
 * failing step. They also cover HTTPS-only redirects and the 64 KiB manifest cap, for both
 * announced and chunked bodies.
 */
#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/tls_server.hpp"
#include "updates/update_check.hpp"
#include "updates/update_url.hpp"

namespace tvl::updates {
namespace {

using namespace std::chrono_literals;
using test::TlsRoute;

// 64 lowercase hex digits, the form results must carry even when a manifest gives the digest
// upper-cased.
const std::string SHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string manifest(std::string_view version, std::string_view url = "https://h.example/Setup.exe",
                     std::string_view sha = SHA) {
  // Built as JSON and dumped, so values are escaped however they are written.
  json::Json j = {{"version", version}, {"download_url", url}, {"sha256", sha}};
  return j.dump();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  engine::HttpClientOptions options(std::chrono::milliseconds limit = 12s) const {
    auto o = update_client_options(limit);
    o.ca_file = server.ca_file().string();
    return o;
  }
  // Each call replaces the route at the same path, so cases in a loop never see an earlier body.
  Result<UpdateInfo> check(TlsRoute route, std::chrono::milliseconds limit = 12s) {
    server.route("/tvl/latest.json", std::move(route));
    return check_for_updates(server.url("/tvl/latest.json"), options(limit));
  }
  static TlsRoute body(std::string text, int status = 200) {
    TlsRoute r;
    r.status = status;
    r.body = std::move(text);
    return r;
  }

  test::TlsTestServer server;
};

TEST_F(UpdateCheckTest, TellsWhetherTheManifestNamesANewerVersion) {
  // Against 1.0.7: a pre-release of 1.0.7 is older, while build metadata on 1.0.7 still counts as
  // available. A version with blanks and a newline is trimmed to "2.0.0".
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"1.0.7", "1.0.7", false},
      {"1.0.8", "1.0.8", true},
      {"1.1.0", "1.1.0", true},
      {"1.0.6", "1.0.6", false},
      {"1.0.7-beta.1", "1.0.7-beta.1", false},
      {"1.0.8-rc.1", "1.0.8-rc.1", true},
      {"1.0.7+build.5", "1.0.7+build.5", true},
      {"  2.0.0\n", "2.0.0", true},
  };
  for (const auto& [version, latest, available] : cases) {
    auto info = check(body(manifest(version)));
    ASSERT_TRUE(info) << version << ": " << info.error().full();
    EXPECT_EQ(info->current_version, "1.0.7");
    EXPECT_EQ(info->latest_version, latest);
    EXPECT_EQ(info->available, available) << version;
  }
  for (const auto& r : server.requests()) EXPECT_EQ(r.user_agent, "Tovrel-Download-Manager/1.0.7");
}

TEST_F(UpdateCheckTest, PassesTheManifestValuesThrough) {
  // Unknown fields are ignored, the URL keeps its upper-case scheme as written, and the upper-case
  // digest with an escaped trailing newline comes back as SHA.
  auto info = check(body(R"({"notes":"Faster","version":"1.0.9","extra":[1],)"
                         R"("download_url":"HTTPS://H.example/Setup.exe","sha256":")" +
                         upper(SHA) + "\\n\",\"published_at\":\"Dec 1\"}"));
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_EQ(info->download_url, "HTTPS://H.example/Setup.exe");
  EXPECT_EQ(info->sha256, SHA);
  EXPECT_EQ(info->notes, "Faster");
  EXPECT_EQ(info->published_at, "Dec 1");

  auto bare = check(body(manifest("1.0.9")));
  ASSERT_TRUE(bare);
  // Absent notes and published_at are written as null.
  EXPECT_EQ(json::dump_compact(update_info_to_json(*bare)),
            R"({"current_version":"1.0.7","latest_version":"1.0.9","available":true,)"
            R"("download_url":"https://h.example/Setup.exe","sha256":")" +
                SHA + R"(","notes":null,"published_at":null})");
}

TEST_F(UpdateCheckTest, EachStepFailsWithItsOwnText) {
  TlsRoute stalled_body = body(manifest("1.0.8"));
  stalled_body.stall_after = 5;
  stalled_body.stall = 5s;
  TlsRoute late_head = body(manifest("1.0.8"));
  late_head.head_delay = 5s;
  // Among the cases: duplicate "version" keys are refused, and digests of 63 digits, 65 digits, or
  // 64 with a non-hex 'g' are each invalid.
  const std::pair<TlsRoute, std::string> cases[] = {
      {body("not found", 404), std::string(UPDATE_SERVICE_ERROR)},
      {body(manifest("1.0.8"), 503), std::string(UPDATE_SERVICE_ERROR)},
      {body("<!doctype html><html><body>Hello</body></html>"), std::string(UPDATE_MANIFEST_INVALID)},
      {body(R"({"version":"1.0.8","version":"1.0.9","download_url":"https://h/x","sha256":")" + SHA + "\"}"),
       std::string(UPDATE_MANIFEST_INVALID)},
      {body(manifest("1.0.8", "http://h.example/Setup.exe")), std::string(UPDATE_URL_NOT_HTTPS)},
      {body(manifest("1.0.8", "Setup.exe")), std::string(INVALID_UPDATE_URL)},
      {body(manifest("1.0.8", "https://h.example/x", SHA.substr(1))), std::string(INVALID_SHA256)},
      {body(manifest("1.0.8", "https://h.example/x", SHA + "0")), std::string(INVALID_SHA256)},
      {body(manifest("1.0.8", "https://h.example/x", SHA.substr(1) + "g")), std::string(INVALID_SHA256)},
      {body(manifest("v1.0.8")), "unexpected character 'v' while parsing major version number"},
      {body(manifest("1.0")), "unexpected end of input after minor version number, expected '.'"},
      {stalled_body, std::string(UPDATE_MANIFEST_INVALID)},
      {late_head, std::string(UPDATE_SERVICE_UNREACHABLE)},
  };
  for (const auto& [route, error] : cases) {
    auto info = check(route, 1s);
    ASSERT_FALSE(info) << route.body;
    EXPECT_EQ(info.error().outer(), error) << route.body;
  }
}

TEST_F(UpdateCheckTest, RefusesAnUntrustedServerAndBadManifestUrls) {
  server.route("/tvl/latest.json", body(manifest("1.0.8")));
  // Without the test server's CA file the TLS handshake cannot verify, so the check reports the
  // service as unreachable.
  auto untrusted = update_check_client_options();
  auto r = check_for_updates(server.url("/tvl/latest.json"), untrusted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), UPDATE_SERVICE_UNREACHABLE);

  std::string closed = server.url("/tvl/latest.json");
  server.stop();
  r = check_for_updates(closed, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), UPDATE_SERVICE_UNREACHABLE);

  // Refused as not HTTPS.
  r = check_for_updates("http://127.0.0.1:1/tvl/latest.json", options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), UPDATE_URL_NOT_HTTPS);
  EXPECT_TRUE(validate_update_url(default_manifest_url()));
  EXPECT_TRUE(default_manifest_url().ends_with("/tvl/latest.json"));
}

TEST_F(UpdateCheckTest, RedirectsAreFollowedOnlyToHttps) {
  // A plain-HTTP hop would let whoever sits on the path choose the installer's digest.
  test::HttpTestServer plain;
  plain.serve("/tvl/latest.json", 100);
  TlsRoute to_plain = body("", 302);
  to_plain.location = plain.url("/tvl/latest.json");
  auto clear = check(to_plain);
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().outer(), UPDATE_SERVICE_UNREACHABLE);
  EXPECT_TRUE(plain.requests().empty()) << "the manifest was fetched in the clear";

  server.route("/moved.json", body(manifest("1.0.8")));
  TlsRoute to_https = body("", 301);
  to_https.location = server.url("/moved.json");
  auto moved = check(to_https);
  ASSERT_TRUE(moved) << moved.error().full();
  EXPECT_EQ(moved->latest_version, "1.0.8");
}

TEST_F(UpdateCheckTest, AManifestIsReadUpTo64KiB) {
  const std::string bare =
      R"({"version":"1.0.8","download_url":"https://h/x","sha256":")" + SHA + R"(","notes":""})";
  // Inserts n's before the closing quote and brace, inside the empty notes value. The text grows
  // to exactly size bytes, and notes holds size - bare.size() of them.
  const auto padded = [&](std::size_t size) {
    std::string text = bare;
    text.insert(text.size() - 2, size - bare.size(), 'n');
    return text;
  };
  ASSERT_EQ(padded(MAX_MANIFEST_BYTES).size(), 64u * 1024);
  auto largest = check(body(padded(MAX_MANIFEST_BYTES)));
  ASSERT_TRUE(largest) << largest.error().full();
  EXPECT_EQ(largest->notes->size(), MAX_MANIFEST_BYTES - bare.size());

  // One byte over the cap fails both with and without an announced length, with the same full
  // error text.
  for (bool chunked : {false, true}) {
    TlsRoute over = body(padded(MAX_MANIFEST_BYTES + 1));
    over.chunked = chunked;
    auto r = check(over);
    ASSERT_FALSE(r) << chunked;
    EXPECT_EQ(r.error().outer(), UPDATE_MANIFEST_INVALID);
    EXPECT_EQ(r.error().full(),
              std::string(UPDATE_MANIFEST_INVALID) + ": the manifest is larger than 64 KiB");
  }
}

}  // namespace
}  // namespace tvl::updates
