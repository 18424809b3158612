/*
 * Tests how signed temporary links are recognised from their query parameters or a proxy host,
 * when such a link counts as expired, which errors on one are classed as an expired link, and how
 * two signings of one object compare equal. Recognition gates the other checks:
 * is_expired_link_error never fires for a plain URL, and signed_link_identity returns nothing for
 * one. signed_url_expired_at is tested against fixed instants, while signed_url_expired reads the
 * current clock.
 */
#include "engine/signed_links.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tvl::engine {
namespace {

// The host and path are joined with no separator, so path_and_query must start with '/'.
std::string proxy_url(std::string_view host, std::string_view path_and_query) {
  return "https://" + std::string(host) + std::string(path_and_query);
}

TEST(SignedTemporaryUrl, NeedsSignatureAndExpiryOrTheProxy) {
  // The cases are built from the constant itself, so they hold whatever host it names.
  const std::string proxy(SIGNED_LINK_PROXY_HOST);
  struct Case {
    std::string url;
    bool expected;
  };
  // A link counts only with both a signature and an expiry parameter. Names are matched in any
  // case and after percent-decoding, and the short sig/expires pair is accepted on any host. A
  // date with an expiry but no signature is not enough. For the proxy host, or any subdomain of
  // it, a /download/<name> path with sig is enough. A host that merely ends in the proxy's text,
  // another path, a missing name or a missing sig is refused.
  const Case cases[] = {
      {"https://b.s3.example/o?X-Amz-Signature=ab&X-Amz-Expires=60", true},
      {"https://b.s3.example/o?x-amz-signature=ab&x-AMZ-expires=60", true},
      {"https://g.example/o?X-Goog-Signature=1&X-Goog-Expires=2", true},
      {"https://g.example/o?Signature=1&Expires=2", true},
      {"https://g.example/o?X%2DAmz%2DSignature=1&Expires=2", true},
      {"https://g.example/o?Signature=1", false},
      {"https://g.example/o?Expires=2", false},
      {"https://any.example/o?sig=1&expires=2", true},
      {"https://b.s3.example/o?X-Amz-Date=20240101T000000Z&X-Amz-Expires=60", false},
      {proxy_url(proxy, "/download/f.zip?sig=abc"), true},
      {proxy_url(proxy, "/DOWNLOAD/f.zip?SIG=abc"), true},
      {proxy_url("cdn." + proxy, "/download/f.zip?sig=abc"), true},
      {proxy_url("evil" + proxy, "/download/f.zip?sig=abc"), false},
      {proxy_url(proxy, "/files/f.zip?sig=abc"), false},
      {proxy_url(proxy, "/download?sig=abc"), false},
      {proxy_url(proxy, "/download/f.zip"), false},
      {"https://other.example/download/f.zip?sig=abc", false},
      {"not a url?sig=1&expires=2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_signed_temporary_url(c.url), c.expected) << c.url;
}

TEST(ExpiredLinkError, RecognisesMarkersOnSignedLinksOnly) {
  const std::string signed_url = "https://s3.example/o?X-Amz-Signature=1&X-Amz-Expires=9";
  const std::string plain_url = "https://s3.example/o";
  // On a signed link, 401, 403 and 410 count as expired, as do the fixed message and its opening
  // phrase in any case. 404 and an empty text do not.
  EXPECT_TRUE(is_expired_link_error(signed_url, "server returned HTTP 410 Gone"));
  EXPECT_TRUE(is_expired_link_error(signed_url, EXPIRED_LINK_MESSAGE));
  EXPECT_TRUE(is_expired_link_error(signed_url, "HTTP 403 Forbidden"));
  EXPECT_TRUE(is_expired_link_error(signed_url, "got 401 Unauthorized"));
  EXPECT_TRUE(is_expired_link_error(signed_url, "Temporary Signed Download Link Expired"));
  EXPECT_FALSE(is_expired_link_error(signed_url, "server returned HTTP 404 Not Found"));
  EXPECT_FALSE(is_expired_link_error(signed_url, ""));
  EXPECT_FALSE(is_expired_link_error(plain_url, EXPIRED_LINK_MESSAGE));
  EXPECT_FALSE(is_expired_link_error(plain_url, "HTTP 410 Gone"));
}

TEST(ExpiredLinkError, CarriesTheFixedMessageAlone) {
  // Pinning the length makes any change to the message's text fail here, not only changes to its
  // first and last words.
  EXPECT_EQ(EXPIRED_LINK_MESSAGE.size(), 319u);
  const Error e = expired_link_error();
  // A chain of one means the error has no cause wrapped beneath the fixed message.
  EXPECT_EQ(e.chain().size(), 1u);
  EXPECT_EQ(e.outer(), EXPIRED_LINK_MESSAGE);
  EXPECT_TRUE(EXPIRED_LINK_MESSAGE.starts_with("temporary download link expired or was invalidated"));
  EXPECT_TRUE(EXPIRED_LINK_MESSAGE.ends_with("instead of restarting."));
}

// 2024-01-01T00:00:00Z
constexpr std::int64_t JAN_1_2024 = 1704067200;

TEST(SignedUrlExpired, ComparesSigningTimePlusLifetimeWithNow) {
  // The signing time must be in compact basic form with a trailing Z and a valid calendar day and
  // time. An impossible month or day, a leap day in a non-leap year, hour 24, minute 60, a missing
  // Z, separators or a sign in the year all yield not expired. When the date appears twice, the
  // last one is used.
  const std::string base = "https://s3.example/o?X-Amz-Date=20240101T000000Z";
  struct Case {
    std::string url;
    std::int64_t now;
    bool expected;
  };
  // A link expires once now reaches signing time plus lifetime: 3599 seconds in it is live, and at
  // 3600 it is expired. A lifetime may carry a percent-encoded plus sign and may be zero or
  // negative (-5 is expired at the signing instant but not a second before). When the parameter
  // repeats, only its last value counts, and an unparsable last value never expires. A lifetime at
  // or beyond the int64 limit never reports expired, even at INT64_MAX.
  const Case cases[] = {
      {base + "&X-Amz-Expires=3600", JAN_1_2024 + 3599, false},
      {base + "&X-Amz-Expires=3600", JAN_1_2024 + 3600, true},
      {base + "&X-Amz-Expires=3600", JAN_1_2024 + 100000, true},
      {base + "&x-amz-expires=%2B3600", JAN_1_2024 + 3600, true},
      {base + "&X-Amz-Expires=-5", JAN_1_2024, true},
      {base + "&X-Amz-Expires=-5", JAN_1_2024 - 1, false},
      {base + "&X-Amz-Expires=0", JAN_1_2024, true},
      {base + "&X-Amz-Expires=abc", JAN_1_2024 + 100000, false},
      {base + "&X-Amz-Expires=", JAN_1_2024 + 100000, false},
      {base + "&X-Amz-Expires=1&X-Amz-Expires=abc", JAN_1_2024 + 100000, false},
      {base + "&X-Amz-Expires=abc&X-Amz-Expires=1", JAN_1_2024 + 1, true},
      {base + "&X-Amz-Expires=9223372036854775807", INT64_MAX, false},
      {base + "&X-Amz-Expires=9223372036854775808", INT64_MAX, false},
      {base + "&X-Amz-Expires=-9223372036854775808", JAN_1_2024, true},
      {base, JAN_1_2024 + 100000, false},
      {"https://s3.example/o?X-Amz-Expires=1", JAN_1_2024 + 100000, false},
      // The last date wins.
      {base + "&X-Amz-Date=20240102T000000Z&X-Amz-Expires=60", JAN_1_2024 + 3600, false},
      {"https://s3.example/o?X-Amz-Date=20241341T000000Z&X-Amz-Expires=1", INT64_MAX, false},
      {"https://s3.example/o?X-Amz-Date=20230229T000000Z&X-Amz-Expires=1", INT64_MAX, false},
      {"https://s3.example/o?X-Amz-Date=20240229T235959Z&X-Amz-Expires=1", JAN_1_2024 + 60 * 86400, true},
      {"https://s3.example/o?X-Amz-Date=20240101T246000Z&X-Amz-Expires=1", INT64_MAX, false},
      {"https://s3.example/o?X-Amz-Date=20240101T000000&X-Amz-Expires=1", INT64_MAX, false},
      {"https://s3.example/o?X-Amz-Date=2024-01-01T00:00:00Z&X-Amz-Expires=1", INT64_MAX, false},
      {"https://s3.example/o?X-Amz-Date=+0240101T000000Z&X-Amz-Expires=1", INT64_MAX, false},
      {"not a url", INT64_MAX, false},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_url_expired_at(c.url, c.now), c.expected) << c.url;
}

TEST(SignedUrlExpired, UsesTheCurrentClock) {
  EXPECT_TRUE(signed_url_expired("https://s3.example/o?X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600"));
  // Signing near the top of the four-digit year range keeps this case live under any realistic
  // clock.
  EXPECT_FALSE(signed_url_expired("https://s3.example/o?X-Amz-Date=99991231T235959Z&X-Amz-Expires=1"));
}

TEST(SignedLinkIdentity, IgnoresTheQueryOfSignedLinks) {
  const std::string a = "https://Bucket.S3.example:443/dir/obj.zip?X-Amz-Signature=1&X-Amz-Expires=60";
  const std::string b = "https://bucket.s3.example/dir/obj.zip?X-Amz-Signature=2&X-Amz-Expires=90#f";
  // The host is lowercased, the default port 443 and the fragment dropped, and the query removed,
  // so differing signatures and lifetimes give one identity. A non-default port such as 8080
  // stays.
  EXPECT_EQ(signed_link_identity(a), "https://bucket.s3.example/dir/obj.zip");
  EXPECT_EQ(signed_link_identity(a), signed_link_identity(b));
  EXPECT_EQ(signed_link_identity("http://h:8080/o?sig=1&expires=2"), "http://h:8080/o");
  // The path as the link writes it: dot segments and escapes stay.
  EXPECT_EQ(signed_link_identity("https://h.example/a/../b/%7e%2f.zip?sig=1&expires=2"),
            "https://h.example/a/../b/%7e%2f.zip");
  // The path is not normalised, so a dot-segment path and its resolved form stay distinct
  // identities.
  EXPECT_NE(signed_link_identity("https://h.example/a/../b.zip?sig=1&expires=2"),
            signed_link_identity("https://h.example/b.zip?sig=1&expires=2"));
  // An empty path becomes "/". An unsigned or unparsable link has no identity.
  EXPECT_EQ(signed_link_identity("https://h.example?sig=1&expires=2"), "https://h.example/");
  EXPECT_EQ(signed_link_identity("https://bucket.s3.example/dir/obj.zip"), std::nullopt);
  EXPECT_EQ(signed_link_identity("garbage?sig=1&expires=2"), std::nullopt);
}

}  // namespace
}  // namespace tvl::engine
