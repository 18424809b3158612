/*
 * Checks RFC 3339 formatting of a seconds-and-nanoseconds UTC time, and that the current time
 * comes in 100 ns steps and in the same format.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/time.hpp"

namespace tvl {
namespace {

TEST(Rfc3339, FractionTakesTheFewestDigitsThatHoldIt) {
  // Digits come in groups of three: 250000000 gives .250, 1000 gives .000001, and 123456700 needs
  // all nine.
  const std::int64_t t = 1772352309;  // 2026-03-01T08:05:09Z
  struct Case {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {{0, "2026-03-01T08:05:09+00:00"},
               {250'000'000, "2026-03-01T08:05:09.250+00:00"},
               {123'400'000, "2026-03-01T08:05:09.123400+00:00"},
               {123'456'700, "2026-03-01T08:05:09.123456700+00:00"},
               {1'000, "2026-03-01T08:05:09.000001+00:00"},
               {100, "2026-03-01T08:05:09.000000100+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339({t, c.nanos}), c.text);
  EXPECT_EQ(format_rfc3339({0, 0}), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, NowUsesHundredNanosecondSteps) {
  // Fifty readings make a single lucky value unlikely to pass; each must be a multiple of 100 ns.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(precise_now().nanos % 100, 0u);
  EXPECT_TRUE(std::regex_match(now_rfc3339(),
                               std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)")));
}

}  // namespace
}  // namespace tvl
