/*
 * Tests parse_url, which lowercases the scheme and host, drops a default port, resolves dot
 * segments, trims surrounding blanks, encodes inner spaces, and keeps the fragment only in the
 * rebuilt text. It also tests the inputs parse_url refuses, and query_pairs and form_decode, which
 * split and decode form-style query strings.
 */
#include "engine/url.hpp"

#include <gtest/gtest.h>

namespace tvl::engine {
namespace {

TEST(ParseUrl, TakesAnAbsoluteUrlApart) {
  // The query keeps its case while the scheme and host are lowercased, and ".." removes the
  // segment before it.
  const auto u = parse_url("HTTPS://Files.Example.COM:8443/a/../Dir/my%20file.zip?X=1&y=2#frag");
  ASSERT_TRUE(u) << u.error().full();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "files.example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/Dir/my%20file.zip");
  EXPECT_EQ(u->query, "X=1&y=2");
  EXPECT_EQ(u->text, "https://files.example.com:8443/Dir/my%20file.zip?X=1&y=2#frag");
}

TEST(ParseUrl, DropsTheDefaultPortAndEncodesBlanks) {
  const auto u = parse_url("  http://h:80/a b\n");
  ASSERT_TRUE(u) << u.error().full();
  EXPECT_EQ(u->port, std::nullopt);
  EXPECT_EQ(u->path, "/a%20b");
  EXPECT_EQ(u->query, std::nullopt);
  EXPECT_EQ(u->text, "http://h/a%20b");
  EXPECT_EQ(parse_url("ftp://x/y")->scheme, "ftp");
}

TEST(ParseUrl, RefusesTextThatIsNoUrl) {
  // Empty text, a missing scheme, a missing host and a port above 65535 all fail.
  for (const char* text : {"", "not a url", "example.com/file.zip", "http://", "http://host:99999/"})
    EXPECT_FALSE(parse_url(text)) << text;
}

TEST(QueryPairs, DecodesFormData) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pieces between "&&" are skipped, "+" becomes a space, and a key without "=" gets an
  // empty value. A malformed escape such as "%zz", or a lone "%", stays as written.
  EXPECT_EQ(query_pairs("a=1&&b=x+y&c&d=%41%2b%zz&e=%"),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "A+%zz"}, {"e", "%"}}));
  // Only the first "=" splits a pair, and names are percent-decoded as well as values.
  EXPECT_EQ(query_pairs("X%2DAmz%2DDate=1=2"), (Pairs{{"X-Amz-Date", "1=2"}}));
  EXPECT_EQ(query_pairs(""), Pairs{});
  EXPECT_EQ(form_decode("%ff"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace tvl::engine
