/*
 * Checks the header helpers the downloads rely on: plain decimal numbers and single Content-Range
 * values. It also covers the choice and comparison of ETag and Last-Modified validators, and
 * header text checks. Last come Content-Disposition attachment and file-name parsing, and the HTML
 * checks that tell a web page from a file.
 */
#include "engine/response_headers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tvl::engine {
namespace {

TEST(ParseHeaderU64, ReadsOnlyPlainDecimalNumbers) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> expected;
  };
  // Only digits with at most one leading plus are read. Blanks, a minus, exponents, hex prefixes
  // and control bytes reject the value. One past the largest 64-bit value is refused rather than
  // wrapped.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"0", 0},
      {"5000", 5000},
      {"+42", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1e3", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
      {"1\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_header_u64(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(got, c.expected) << "value: " << c.value.value_or("<absent>");
  }
}

TEST(ContentRange, ReadsOneRangeInsideItsTotal) {
  struct Case {
    std::string value;
    std::optional<ContentRange> expected;
  };
  const auto range = [](std::uint64_t first, std::uint64_t last, std::optional<std::uint64_t> total) {
    return std::optional<ContentRange>(ContentRange{first, last, total});
  };
  // The unit matches regardless of case and the total may be *. first may not pass last, and last
  // must stay below the total: 0-100/100 is one byte past the end, and a zero total holds no
  // bytes.
  const Case cases[] = {
      {"bytes 0-99/100", range(0, 99, 100)}, {"bytes 100-199/*", range(100, 199, std::nullopt)},
      {"Bytes 5-5/6", range(5, 5, 6)},       {"bytes 0-99/50", std::nullopt},
      {"bytes 0-100/100", std::nullopt},     {"bytes 0-0/0", std::nullopt},
      {"bytes 9-3/100", std::nullopt},       {"bytes */100", std::nullopt},
      {"bytes 0-99", std::nullopt},          {"bytes +0-99/100", std::nullopt},
      {"items 0-99/100", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_content_range(c.value);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->first, c.expected->first) << c.value;
    EXPECT_EQ(got->last, c.expected->last) << c.value;
    EXPECT_EQ(got->total, c.expected->total) << c.value;
  }
}

// A strong tag, else the date, else a weak tag, with the other kind beside it; tags compare
// without their weak mark.
TEST(FileValidator, PrefersWhatCanAskForARangeAndComparesTagsWeakly) {
  const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
  // A strong tag is chosen first; a weak tag loses to a date and is used only when no date is
  // given.
  EXPECT_EQ(file_validator("\"a\"", date), "\"a\"");
  EXPECT_EQ(file_validator("W/\"a\"", date), date);
  EXPECT_EQ(file_validator("W/\"a\"", std::nullopt), "W/\"a\"");
  // Tags must be quoted; unquoted ones are never chosen, nor is a blank date.
  EXPECT_EQ(file_validator("W/a", std::nullopt), std::nullopt);
  EXPECT_EQ(file_validator("a", std::nullopt), std::nullopt);
  EXPECT_EQ(file_validator(std::nullopt, " "), std::nullopt);

  // other_validator returns the value of the other kind beside the chosen one, and nothing when
  // that is missing or unusable.
  EXPECT_EQ(other_validator("\"a\"", date), date);
  EXPECT_EQ(other_validator("W/\"a\"", date), "W/\"a\"");
  EXPECT_EQ(other_validator("\"a\"", std::nullopt), std::nullopt);
  EXPECT_EQ(other_validator("a", date), std::nullopt);

  EXPECT_TRUE(is_weak_validator("W/\"a\""));
  EXPECT_FALSE(is_weak_validator("\"a\""));
  // A tag is sent back as ETag, a date as Last-Modified.
  EXPECT_EQ(validator_header("W/\"a\""), "ETag");
  EXPECT_EQ(validator_header(date), "Last-Modified");

  // The weak mark is ignored on either side, but differing tag bodies still differ.
  EXPECT_TRUE(same_validator("W/\"a\"", "\"a\""));
  EXPECT_TRUE(same_validator("\"a\"", "W/\"a\""));
  EXPECT_FALSE(same_validator("W/\"a\"", "W/\"b\""));
  EXPECT_FALSE(same_validator(date, "W/" + date));
}

TEST(HeaderText, AcceptsVisibleAsciiAndTabOnly) {
  // Visible ASCII and tab pass, and so does empty text; non-ASCII bytes, CR and NUL fail.
  EXPECT_TRUE(is_header_text("bytes 0-0/5000"));
  EXPECT_TRUE(is_header_text("a\tb"));
  EXPECT_TRUE(is_header_text(""));
  EXPECT_FALSE(is_header_text("caf\xc3\xa9"));
  EXPECT_FALSE(is_header_text("a\rb"));
  EXPECT_FALSE(is_header_text(std::string("a\0b", 3)));
}

TEST(AttachmentDisposition, LooksForAttachmentOrAFileNameParameter) {
  struct Case {
    std::string value;
    bool expected;
  };
  // A filename or filename* parameter counts even under inline, and the type and parameter names
  // match regardless of letter case.
  const Case cases[] = {
      {"attachment", true},
      {"ATTACHMENT; x=y", true},
      {"inline; filename=\"a.pdf\"", true},
      {"inline; FILENAME*=UTF-8''a.pdf", true},
      {"inline", false},
      {"", false},
      {"form-data; name=file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_attachment_disposition(c.value), c.expected) << c.value;
}

TEST(DispositionFilename, TakesTheFirstUsableFilenameParameter) {
  struct Case {
    std::string value;
    std::optional<std::string> expected;
  };
  // Only a parameter written exactly as filename= is read: filename*, other letter case, or a
  // blank before the equals sign are skipped. The value loses its quotes of either kind and is
  // cleaned with sanitize_file_name. If nothing usable is left, the next filename parameter is
  // tried.
  const Case cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment;filename=plain.txt", "plain.txt"},
      {"attachment; filename='single.zip'", "single.zip"},
      {"attachment; filename=\"'both'\"", "both"},
      {"attachment; filename*=UTF-8''report.pdf", std::nullopt},
      {"attachment; FileName=\"caps.pdf\"", std::nullopt},
      {"attachment; filename =\"blank.pdf\"", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename=\"CON.txt\"", std::nullopt},
      {"attachment; filename=\"CON.txt\"; filename=\"next.txt\"", "next.txt"},
      {"attachment; filename=\"a:b?.zip\"", "ab.zip"},
      {"attachment; filename=\"name. . \"", "name"},
      {"attachment; filename=\"  spaced.txt\"", "  spaced.txt"},
      {"attachment", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(disposition_filename(c.value), c.expected) << c.value;
}

TEST(HtmlContentType, MatchesTheMediaTypeOnly) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  // Only the trimmed media type before any semicolon is compared, regardless of case; xhtml
  // counts, text/htmlx does not.
  const Case cases[] = {
      {std::nullopt, false},
      {"text/html", true},
      {"text/html; charset=utf-8", true},
      {" TEXT/HTML ;q=1", true},
      {"application/xhtml+xml", true},
      {"text/htmlx", false},
      {"text/plain", false},
      {"application/octet-stream", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto v = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(is_html_content_type(v), c.expected) << c.value.value_or("<absent>");
  }
}

TEST(LooksLikeWebPage, RefusesHtmlAndGenericPageNames) {
  struct Case {
    std::optional<std::string_view> content_type;
    std::string filename;
    bool expected;
  };
  // An HTML type alone marks a page. With no type, generic names like download or INDEX.HTML also
  // count. Under text/plain or octet-stream, such names stay files.
  const Case cases[] = {
      {"text/html; charset=utf-8", "file.zip", true},
      {"application/xhtml+xml", "x", true},
      {std::nullopt, "download", true},
      {std::nullopt, "INDEX.HTML", true},
      {"text/html-ish", "index.htm", true},
      {"application/octet-stream", "download", false},
      {std::nullopt, "report.pdf", false},
      {"text/plain", "index.html", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_web_page(c.content_type, c.filename), c.expected) << c.filename;
}

}  // namespace
}  // namespace tvl::engine
