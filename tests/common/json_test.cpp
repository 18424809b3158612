#include <gtest/gtest.h>

#include "common/json.hpp"

namespace tvl::json {
namespace {

TEST(JsonStrict, RejectsRepeatedKeysAtAnyDepthButNotAcrossObjects) {
  auto dup = parse_strict(R"({"a":1,"b":{"x":1,"x":2}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().outer().find("duplicate field `x`"), std::string::npos);
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":1})"));
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])"));
  EXPECT_TRUE(parse_strict(R"({"a":{"a":{"a":1}}})"));
}

TEST(JsonStrict, OnlyWhiteSpaceMayFollowTheValue) {
  EXPECT_TRUE(parse_strict("{\"a\":1}\n\t "));
  EXPECT_FALSE(parse_strict("{\"a\":1} x"));
  EXPECT_FALSE(parse_strict("\xEF\xBB\xBF{\"a\":1}"));  // byte-order mark
  EXPECT_FALSE(parse_strict("{\"a\":\"\xff\"}"));        // invalid UTF-8
  EXPECT_FALSE(parse_strict(""));
}

TEST(JsonStrict, UnsignedIntegersAreWholeAndUnsigned) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0", true},     {"18446744073709551615", true}, {"-1", false},  {"12.0", false},
               {"1e3", false},  {"18446744073709551616", false}, {"\"3\"", false}, {"null", false}};
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(read_u64(*v, "n").has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(read_u64(*parse_strict("18446744073709551615"), "n").value(), UINT64_MAX);
}

TEST(JsonWrite, PrettyAndCompactForms) {
  Json v = Json::object();
  v["theme"] = "light";
  v["root"] = "D:\\Data";
  v["n"] = 12;
  v["on"] = true;
  EXPECT_EQ(dump_compact(v), R"({"theme":"light","root":"D:\\Data","n":12,"on":true})");
  EXPECT_EQ(dump_pretty(v), "{\n  \"theme\": \"light\",\n  \"root\": \"D:\\\\Data\",\n  \"n\": 12,\n  \"on\": true\n}");
}

}  // namespace
}  // namespace tvl::json
