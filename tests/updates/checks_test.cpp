/*
 * Table-driven tests of the update module's input checks: URL validation, SHA-256 text
 * normalisation, parsing of the remote manifest in its object and array forms, and the JSON for
 * update information. Each table pairs an input with its expected value or error, and a failing
 * row prints its input.
 */
#include <gtest/gtest.h>

#include "updates/update_check.hpp"
#include "updates/update_url.hpp"

namespace tvl::updates {
namespace {

TEST(ValidateUpdateUrlTest, AcceptsHttpsUrlsAsABrowserParsesThem) {
  struct Case {
    std::string_view url;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"https://updates.tovrel.example/tvl/Setup.exe", ""},
      {"HTTPS://Updates.Tovrel.Example/x", ""},
      {" \t\x01https://h.example/x\n ", ""},
      {"https:h.example/x", ""},
      {"https:\\\\h.example\\x", ""},
      {"https:///h.example/x", ""},
      {"https://user:pw@h.example:8443/x?q#f", ""},
      {"https://h.example:/x", ""},
      {"https://[::1]:443/", ""},
      {"https://127.0.0.1/", ""},
      {"https://0x7f.1/", ""},
      {"https://b\xc3\xbc"
       "cher.example/",
       ""},
      {"http://h.example/x", UPDATE_URL_NOT_HTTPS},
      {"ftp://h.example/x", UPDATE_URL_NOT_HTTPS},
      {"file:///C:/x.exe", UPDATE_URL_NOT_HTTPS},
      {"mailto:a@b.example", UPDATE_URL_NOT_HTTPS},
      {"httpss://h.example/", UPDATE_URL_NOT_HTTPS},
      {"", INVALID_UPDATE_URL},
      {"   ", INVALID_UPDATE_URL},
      {"h.example/x", INVALID_UPDATE_URL},
      {"1https://h.example", INVALID_UPDATE_URL},
      {"https://", INVALID_UPDATE_URL},
      {"https://?x", INVALID_UPDATE_URL},
      {"https://user@/x", INVALID_UPDATE_URL},
      {"https://h.example:65536/", INVALID_UPDATE_URL},
      {"https://h.example:12a/", INVALID_UPDATE_URL},
      {"https://:443/", INVALID_UPDATE_URL},
      {"https://a b.example/", INVALID_UPDATE_URL},
      {"https://h%2fx.example/", INVALID_UPDATE_URL},
      {"https://h<x.example/", INVALID_UPDATE_URL},
      {"https://[::1/", INVALID_UPDATE_URL},
      {"https://[zz::]/", INVALID_UPDATE_URL},
      {"https://256.0.0.1/", INVALID_UPDATE_URL},
      {"https://1.2.3.4.5/", INVALID_UPDATE_URL},
      {"https://0x1g.1/", INVALID_UPDATE_URL},  // ends in a number, so it must be an address
      {"https://1.0x1g/", ""},                  // does not: a domain name
      {"https://\xff.example/", INVALID_UPDATE_URL},
      {"http://", INVALID_UPDATE_URL},
  };
  // An accepted row prints the outer error if it was refused. A refused row compares the outer
  // error, with "accepted" standing in when validation passed.
  for (const auto& c : cases) {
    const Status st = validate_update_url(c.url);
    if (c.error.empty())
      EXPECT_TRUE(st) << "'" << c.url << "': " << (st ? "" : st.error().outer());
    else
      EXPECT_EQ(st ? std::string("accepted") : st.error().outer(), c.error) << "'" << c.url << "'";
  }
}

// Only the last label is read as a possible address: the same text followed by .example is a
// domain name. A trailing dot and an upper-case 0X do not change that reading. The accepted bare
// host differs from the refused one by one hex digit fewer.
TEST(ValidateUpdateUrlTest, ALastLabelStartingAsAHexNumberPastAnyAddressIsRefused) {
  for (std::string_view url : {"https://0x1000000000011z/", "https://a.0X1000000000011z./"}) {
    const Status st = validate_update_url(url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().outer(), INVALID_UPDATE_URL) << url;
  }
  EXPECT_TRUE(validate_update_url("https://0x100000000001z/"));
  EXPECT_TRUE(validate_update_url("https://0x1000000000011z.example/"));
}

// White space around the digits, including Unicode white space, is trimmed and the letters are
// lower-cased. Anything but exactly 64 hex digits gives INVALID_SHA256: 63 or 65 digits, a g, an
// inner space, or empty input.
TEST(NormalizeSha256Test, TrimsAndLowerCasesSixtyFourHexDigits) {
  const std::string digits = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
  std::string lower = digits;
  // Casting to unsigned char keeps tolower defined for every byte.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {lower, lower},
      {digits + "\n", lower},
      {"\xe2\x80\x83 " + digits + "\t\xc2\xa0", lower},  // Unicode white space around it
      {digits.substr(1), std::nullopt},
      {digits + "0", std::nullopt},
      {digits.substr(1) + "g", std::nullopt},
      {digits.substr(0, 32) + " " + digits.substr(33), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto got = normalize_sha256_hex(text);
    if (expected)
      EXPECT_EQ(got.value_or("<error>"), *expected) << text;
    else
      EXPECT_EQ(got ? std::string("accepted") : got.error().outer(), INVALID_SHA256) << text;
  }
}

// The object form takes keys in any order, surrounding white space, unknown keys, and null for
// notes and published_at. The array form is positional, with three to five items. A repeated key,
// a missing or non-string version, a non-string note, trailing text, the wrong item count,
// non-JSON, a bare string and empty input are all refused.
TEST(RemoteManifestTest, ReadsTheObjectAndTheArrayForm) {
  const RemoteManifest full{"1.0.8", "https://h/x", "ab", "fixes", "2026-12-01"};
  const RemoteManifest bare{"1.0.8", "https://h/x", "ab", std::nullopt, std::nullopt};
  const std::pair<std::string_view, std::optional<RemoteManifest>> cases[] = {
      {R"({"version":"1.0.8","download_url":"https://h/x","sha256":"ab","notes":"fixes","published_at":"2026-12-01"})",
       full},
      {R"( {"sha256":"ab","published_at":"2026-12-01","notes":"fixes","download_url":"https://h/x","version":"1.0.8"} )"
       "\n",
       full},
      {R"({"version":"1.0.8","download_url":"https://h/x","sha256":"ab"})", bare},
      {R"({"version":"1.0.8","download_url":"https://h/x","sha256":"ab","notes":null,"published_at":null})",
       bare},
      {R"({"version":"1.0.8","extra":{"a":[1,2]},"download_url":"https://h/x","sha256":"ab","size":5})",
       bare},
      {R"(["1.0.8","https://h/x","ab"])", bare},
      {R"(["1.0.8","https://h/x","ab","fixes","2026-12-01"])", full},
      {R"(["1.0.8","https://h/x","ab",null])", bare},
      // invalid
      {R"({"version":"1.0.8","version":"1.0.9","download_url":"https://h/x","sha256":"ab"})", std::nullopt},
      {R"({"download_url":"https://h/x","sha256":"ab"})", std::nullopt},
      {R"({"version":null,"download_url":"https://h/x","sha256":"ab"})", std::nullopt},
      {R"({"version":108,"download_url":"https://h/x","sha256":"ab"})", std::nullopt},
      {R"({"version":"1.0.8","download_url":"https://h/x","sha256":"ab","notes":5})", std::nullopt},
      {R"({"version":"1.0.8","download_url":"https://h/x","sha256":"ab"} x)", std::nullopt},
      {R"(["1.0.8","https://h/x"])", std::nullopt},
      {R"(["1.0.8","https://h/x","ab",null,null,null])", std::nullopt},
      {"<html><body>Not here</body></html>", std::nullopt},
      {"\"1.0.8\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto got = parse_remote_manifest(text);
    if (expected) {
      ASSERT_TRUE(got) << text << ": " << got.error().full();
      EXPECT_EQ(*got, *expected) << text;
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
}

// Optional fields appear as null rather than being left out, keys keep a fixed order, and the
// download URL is copied with its case unchanged.
TEST(UpdateInfoTest, SerialisesEveryKeyInOrder) {
  UpdateInfo info{"1.0.7", "1.0.8", true, "HTTPS://h/x", "ab", std::nullopt, "2026"};
  EXPECT_EQ(json::dump_compact(update_info_to_json(info)),
            R"({"current_version":"1.0.7","latest_version":"1.0.8","available":true,)"
            R"("download_url":"HTTPS://h/x","sha256":"ab","notes":null,"published_at":"2026"})");
}

}  // namespace
}  // namespace tvl::updates
