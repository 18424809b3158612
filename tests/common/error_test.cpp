/*
 * Checks that with_context wraps a failed Result so the added message is outermost and the
 * original stays the root. Also checks that new_uuid_v4 yields 200 distinct lower-case, hyphenated
 * version-4 strings.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/error.hpp"
#include "common/uuid.hpp"

namespace tvl {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure this returns the wrapped error from doubled at once, so x * 2 runs only for
  // positive input.
  TVL_TRY_ASSIGN(int x, with_context(parse_positive(v), "read count"));
  return x * 2;
}

TEST(Error, ContextPutsTheNewMessageOutermost) {
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "read count");
  EXPECT_EQ(r.error().root(), "not positive");
  EXPECT_EQ(r.error().full(), "read count: not positive");
  EXPECT_EQ(doubled(4).value(), 8);
}

TEST(Uuid, IsVersion4LowerCaseHyphenatedAndUnique) {
  // The third group starts with 4 for the version; the fourth starts with 8, 9, a or b for the
  // variant.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tvl
