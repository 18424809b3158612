#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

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
  EXPECT_FALSE(parse_strict("{\"a\":\"\xff\"}"));       // invalid UTF-8
  EXPECT_FALSE(parse_strict(""));
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonRead, BoundsNestingAndRefusesNulAndTrailingBytesBeforeParsing) {
  const std::string deep_object = "{\"x\":" + nested(100'000) + "}";
  // `pairs` times an object holding an array: twice as many levels.
  const auto mixed = [](std::size_t pairs) {
    std::string s;
    for (std::size_t i = 0; i < pairs; ++i) s += "{\"a\":[";
    for (std::size_t i = 0; i < pairs; ++i) s += "]}";
    return s;
  };
  struct Case {
    std::string text;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {nested(128), nullptr},
      {mixed(64), nullptr},  // objects and arrays count alike
      {"[" + mixed(64) + "]", "nesting deeper than 128 levels"},
      {nested(129), "nesting deeper than 128 levels"},
      {deep_object, "nesting deeper than 128 levels"},
      {nested(100'000), "nesting deeper than 128 levels"},
      {"[\"[[[[\"]", nullptr},   // brackets inside a string do not nest
      {"[\"\\\"[\"]", nullptr},  // nor after an escaped quote
      {std::string("{}\0garbage", 10), "NUL byte at offset 2"},
      {std::string("{}\0", 3), "NUL byte"},
      {std::string("{\"a\":\"x\0y\"}", 11), "NUL byte"},
      {std::string("\0{}", 3), "NUL byte"},
      {"{\"a\":\"\\u0000\"}", nullptr},  // an escaped NUL is text; its readers judge it
      {"{} {}", "syntax error"},
      {"[1]]", "syntax error"},
      {"{}\n\t ", nullptr},
  };
  for (const auto& c : cases) {
    const auto label = c.text.substr(0, 40);
    auto strict = parse_strict(c.text);
    auto lenient = read_document<nlohmann::json>(c.text);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(strict) << label << ": " << strict.error().outer();
      EXPECT_TRUE(lenient) << label;
    } else {
      ASSERT_FALSE(strict) << label;
      EXPECT_NE(strict.error().outer().find(c.refusal), std::string::npos)
          << label << ": " << strict.error().outer();
      EXPECT_FALSE(lenient) << label;
    }
  }
}

TEST(JsonRead, KeyChecksAndValueChecksFollowTheOptions) {
  // Without a key rule a repeated key keeps its later value.
  auto later = read_document<nlohmann::json>(R"({"a":1,"a":2})");
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["a"], 2);
  ReadOptions<nlohmann::json> options;
  options.unique_key = [](int depth, std::string_view key) { return depth == 1 && key == "a"; };
  EXPECT_FALSE(read_document<nlohmann::json>(R"({"a":1,"a":2})", options));
  EXPECT_TRUE(read_document<nlohmann::json>(R"({"b":1,"b":2,"c":{"a":1,"a":2}})", options));
  // The check sees the value that a later one of the same key replaces.
  std::vector<std::string> seen;
  options.check_value = [&seen](int depth, const nlohmann::json& v) -> Status {
    if (depth == 1) seen.push_back(v.dump());
    if (v.is_string() && v == "bad") return fail("bad value");
    return {};
  };
  EXPECT_TRUE(read_document<nlohmann::json>(R"({"b":[1,{"x":2}],"b":3})", options));
  EXPECT_EQ(seen, (std::vector<std::string>{R"([1,{"x":2}])", "3"}));
  auto refused = read_document<nlohmann::json>(R"({"b":"bad","b":1})", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "bad value");
}

TEST(JsonStrict, UnsignedIntegersAreWholeAndUnsigned) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0", true},      {"18446744073709551615", true},
               {"-1", false},    {"12.0", false},
               {"1e3", false},   {"18446744073709551616", false},
               {"\"3\"", false}, {"null", false},
               {"-0", false},    {"0.0", false}};
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(read_u64(*v, "n").has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(read_u64(*parse_strict("18446744073709551615"), "n").value(), UINT64_MAX);
  EXPECT_EQ(read_u64(*parse_strict("-0"), "n").error().outer(), "invalid value: -0, expected u64 for n");
}

TEST(JsonWrite, PrettyAndCompactForms) {
  Json v = Json::object();
  v["theme"] = "light";
  v["root"] = "D:\\Data";
  v["n"] = 12;
  v["on"] = true;
  EXPECT_EQ(dump_compact(v), R"({"theme":"light","root":"D:\\Data","n":12,"on":true})");
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"theme\": \"light\",\n  \"root\": \"D:\\\\Data\",\n  \"n\": 12,\n  \"on\": true\n}");
}

// The compact writer is the library's output byte for byte, whatever the texts hold.
TEST(JsonWrite, CompactIsTheLibrarysOutputForEveryKindOfValue) {
  const auto library = [](const Json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7f\"\\/";
  const std::vector<Json> cases = {
      nullptr,
      true,
      false,
      Json::object(),
      Json::array(),
      Json(std::int64_t{-9223372036854775807LL - 1}),
      Json(std::uint64_t{18446744073709551615ULL}),
      0,
      -0.0,
      1.5,
      1e300,
      0.1,
      std::numeric_limits<double>::quiet_NaN(),
      Json(controls),
      Json(std::string("nul\0inside", 10)),
      Json("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
      // Ill-formed: a lone continuation byte, an overlong form, a surrogate, a cut sequence.
      Json("a\x80z"),
      Json("\xC0\xAF"),
      Json("\xED\xA0\x80"),
      Json("end\xE2\x82"),
      Json{{"k\n\xFF", {1, "two", nullptr, Json::array({Json::object()})}}, {"", -3}, {"z", {{"y", 2.25}}}},
      Json::binary({1, 2, 3}),
  };
  for (const Json& v : cases) EXPECT_EQ(dump_compact(v), library(v)) << library(v);
  // Plain runs are skipped in steps: an escape at every offset of a step, and near the end.
  for (std::size_t at = 0; at < 20; ++at) {
    for (char c : {'"', '\\', '\x01', '\x1f', '\xC3', '\xFF'}) {
      std::string s = std::string(at, 'a') + c + std::string(at % 9, 'b');
      if (c == '\xC3') s.insert(at + 1, "\xA9");
      EXPECT_EQ(dump_compact(Json(s)), library(Json(s))) << at;
      // The same after a well-formed non-ASCII character, and inside a document.
      const Json later = "\xE2\x82\xAC" + s;
      EXPECT_EQ(dump_compact(later), library(later)) << at;
      const Json doc = {{"a", s}, {s, {s, 1}}};
      EXPECT_EQ(dump_compact(doc), library(doc)) << at;
    }
  }
}

}  // namespace
}  // namespace tvl::json
