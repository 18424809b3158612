/*
 * Tests a version parser, writer and comparison against the semantic-versioning grammar and order.
 * The helper v parses text, records a test failure for any refusal and returns a default Version,
 * so that callers always get a value. Parsing is checked field by field and by writing the result
 * back. Refusals are checked by a non-empty message and two exact messages. Order is checked over
 * an ascending list whose neighbours must compare both ways, and build metadata counts in that
 * order.
 */
#include "common/semver.hpp"

#include <gtest/gtest.h>

namespace tvl::semver {
namespace {

Version v(std::string_view text) {
  auto parsed = parse(text);
  // The error is read only when parsing failed, because a successful result has no error to give.
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().full());
  return parsed.value_or(Version{});
}

TEST(SemVer, ParsesAndWritesBackTheCanonicalForm) {
  // Fields run major, minor, patch, pre-release identifiers, build identifiers; the last case is
  // the largest u64, so number parsing must reach that limit without overflow.
  const std::pair<std::string_view, Version> cases[] = {
      {"1.0.7", {1, 0, 7, {}, {}}},
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"10.20.30-rc.1", {10, 20, 30, {"rc", "1"}, {}}},
      {"1.0.7+build.5", {1, 0, 7, {}, {"build", "5"}}},
      {"1.0.0-alpha-1.0a+001.x-y", {1, 0, 0, {"alpha-1", "0a"}, {"001", "x-y"}}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, {}, {}}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(v(text), expected) << text;
    // Writing back must reproduce the input exactly, so build identifiers such as 001 are kept as
    // text with their leading zeros.
    EXPECT_EQ(to_string(v(text)), text);
  }
}

TEST(SemVer, RefusesWhatTheGrammarDoesNotAllow) {
  // Leading zeros are refused in version numbers and numeric pre-release identifiers but allowed
  // in build metadata; identifiers must be non-empty ASCII letters, digits or hyphens;
  // 18446744073709551616 is one past u64.
  for (std::string_view text : {"",
                                "v1.0.7",
                                "1.0",
                                "1",
                                "1.0.7.1",
                                " 1.0.7",
                                "1.0.7 ",
                                "01.0.0",
                                "1.00.0",
                                "1.0.07",
                                "1.0.7-",
                                "1.0.7+",
                                "1.0.7-01",
                                "1.0.7-a..b",
                                "1.0.7-a_b",
                                "1.0.7+a..b",
                                "1.0.7+a+b",
                                "1.-1.0",
                                "a.b.c",
                                "18446744073709551616.0.0",
                                "1.0.7-\xc3\xa9"}) {
    auto parsed = parse(text);
    EXPECT_FALSE(parsed) << "'" << text << "'";
    if (!parsed) {
      EXPECT_FALSE(parsed.error().outer().empty());
    }
  }
  EXPECT_EQ(parse("1.0").error().outer(), "unexpected end of input after minor version number, expected '.'");
  EXPECT_EQ(parse("v1.0.7").error().outer(), "unexpected character 'v' while parsing major version number");
}

// Numeric pre-release identifiers compare as numbers (2 < 10) and below alphanumeric ones, a
// longer list ranks above its prefix, any pre-release is below the release, and build parts rank
// above the bare release, with 01 falling between 1 and 2.
TEST(SemVer, OrdersByNumbersPreReleaseThenBuildMetadata) {
  // Each entry is less than the next.
  const char* ascending[] = {
      "1.0.0-1",    "1.0.0-2",      "1.0.0-10",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",
      "1.0.0+01",   "1.0.0+2",      "1.0.0+10",      "1.0.0+10.a",  "1.0.0+a",       "1.0.0+a.1",
      "1.0.0+b",    "1.0.1-rc.1",   "1.0.1",         "1.1.0",       "2.0.0",         "10.0.0",
  };
  // Each neighbouring pair is compared in both directions, so the sign must flip when the
  // arguments swap.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const Version a = v(ascending[i]), b = v(ascending[i + 1]);
    EXPECT_TRUE(compare(a, b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare(b, a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_TRUE(compare(v("1.0.7+a.b"), v("1.0.7+a.b")) == 0);
  // Identifiers past u64 still compare by value: 23 nines is below 1 followed by 23 zeros, which a
  // text comparison would put the other way.
  EXPECT_TRUE(compare(v("1.0.7-99999999999999999999999"), v("1.0.7-100000000000000000000000")) < 0);
}

// Where build metadata alone tells versions apart the update check and the extension status once
// read them differently; both read them so now. The update check offers what is greater than the
// running version; the status calls an extension current when it is not below the minimum, which
// has no build metadata, so a build part can only raise a version above it.
TEST(SemVer, BuildMetadataCountsForTheUpdateAndTheExtensionAlike) {
  struct Case {
    std::string_view text;
    bool newer_than_running;  // 1.0.7
    bool current_extension;   // not below 1.0.1
  };
  // For example, 1.0.7+0 is newer than the running 1.0.7 because any build part raises it, while
  // 1.0.1-beta.2+7 stays below the minimum 1.0.1 because the pre-release decides first.
  const Case cases[] = {
      {"1.0.7+build.5", true, true},    {"1.0.7+1", true, true},           {"1.0.7+0", true, true},
      {"1.0.7", false, true},           {"1.0.7-beta.1+exp", false, true}, {"1.0.1+7", false, true},
      {"1.0.1-beta.2+7", false, false}, {"1.0.0+999", false, false},
  };
  const Version running = v("1.0.7"), minimum = v("1.0.1");
  for (const auto& c : cases) {
    EXPECT_EQ(compare(v(c.text), running) > 0, c.newer_than_running) << c.text;
    EXPECT_EQ(compare(v(c.text), minimum) >= 0, c.current_extension) << c.text;
  }
}

}  // namespace
}  // namespace tvl::semver
