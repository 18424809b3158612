#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace tvl::text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t\r\n abc \f\v", "abc"},
      {"\u00A0\u3000a b\u2028\u0085", "a b"},  // no-break, ideographic, line separator, next line
      {"   ", ""},
      {"", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space has no White_Space property
      {" \xff ", "\xff"},                  // trimming stops at a broken sequence
      {" \xE3\x80", "\xE3\x80"},           // a cut-off ideographic space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9 \u20ac \U0001F600"));
  // Behind ASCII of any length, so that a fault sits at every place within a word read at once.
  EXPECT_TRUE(is_valid_utf8("seventeen bytes \u20ac and then some more ascii"));
  for (const std::string prefix : {"", "1234567", "12345678", "123456789abcdefgh"}) {
    for (const char* bad :
         {"\xff", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
      EXPECT_FALSE(is_valid_utf8(prefix + bad + "tail of ascii")) << prefix << bad;
    }
  }
  EXPECT_EQ(to_utf8_lossy("a\xff"
                          "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8_lossy("\u00e9"), "\u00e9");
}

TEST(Text, AsciiLowerCasingLeavesOtherBytesAlone) {
  struct Case {
    std::string a, b;
    std::string lower_a;
    bool equal;
  } cases[] = {
      {"Content-TYPE", "content-type", "content-type", true},
      {"HTTP://", "http://", "http://", true},
      {"@[`{", "`{@[", "@[`{", false},              // the neighbours of A-Z and a-z are not letters
      {"\xC3\x89", "\xC3\xA9", "\xC3\x89", false},  // É and é: UTF-8 bytes stay as they are
      {"abc", "abcd", "abc", false},
      {"", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.a), c.lower_a) << c.a;
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tvl::text
