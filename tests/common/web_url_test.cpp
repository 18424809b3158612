/*
 * Checks the URL reader against tables of inputs, with one table per behaviour: hex digit values
 * and percent-decoding, trimming of raw input, then the scheme, host kind, host and path that
 * read_url reports, and, for refused inputs, the stage where reading stopped. Each table row goes
 * through the function in a loop. Every assertion streams the input text, so a failing row names
 * itself. A read result behaves like an expected value: success exposes scheme, host_kind, host
 * and path, and failure exposes error() with fault, host_text and scheme.
 */
#include "common/web_url.hpp"

#include <gtest/gtest.h>

namespace tvl::web_url {
namespace {

// Both letter cases map to 10–15, and any other character gives -1.
TEST(WebUrlTest, HexDigitsAndPercentDecoding) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), -1);
  EXPECT_EQ(hex_value('%'), -1);

  // percent_decode keeps a '%' that is not followed by two hex digits and goes on from the next
  // character. So "%4g%41" becomes "%4gA", and in "%%41" the first '%' stays while "%41" decodes
  // to "A". "%00" yields a real NUL byte, so that expected value is built with an explicit length
  // of 2; a plain literal would end at the NUL.
  const std::pair<std::string_view, std::string_view> decoded[] = {
      {"a%2Fb", "a/b"}, {"%41%62", "Ab"},       {"%", "%"},
      {"%4", "%4"},     {"%4g%41", "%4gA"},     {"100%", "100%"},
      {"%%41", "%A"},   {"%c3%bc", "\xc3\xbc"}, {"%00x", std::string_view("\0x", 2)},
  };
  for (const auto& [in, out] : decoded) EXPECT_EQ(percent_decode(in), out) << "'" << in << "'";
}

TEST(WebUrlTest, InputLosesOuterControlsAndInnerTabsAndLineBreaks) {
  // Characters at or below space are cut from both ends, while tab, CR and LF are removed
  // everywhere, including inside the host. Inner spaces stay, and 0x7f is not cut from the ends,
  // so "  \x7f " keeps it. Input made only of such characters becomes empty.
  EXPECT_EQ(strip_input(" \t\x01https://a\tb\n.example/\r x \x1f"), "https://ab.example/ x");
  EXPECT_EQ(strip_input("  \x7f "), "\x7f");
  EXPECT_EQ(strip_input(" \x02 "), "");
}

// One expected reading: the input text and the scheme, host kind and host it must give.
struct Read {
  std::string_view text;
  std::string_view scheme;
  HostKind kind;
  std::string_view host;
};

TEST(WebUrlTest, ReadsSchemeAndHostAsABrowserStoresThem) {
  const Read cases[] = {
      {"https://updates.tovrel.example/x", "https", HostKind::domain, "updates.tovrel.example"},
      {"HTTPS://Updates.Tovrel.Example/X", "https", HostKind::domain, "updates.tovrel.example"},
      {" \t\x01https://h.exa\tmple/x\n ", "https", HostKind::domain, "h.example"},
      {"https:h.example/x", "https", HostKind::domain, "h.example"},
      {"https:\\\\h.example\\x", "https", HostKind::domain, "h.example"},
      {"https:///h.example/x", "https", HostKind::domain, "h.example"},
      {"https://user:pw@h.example:8443/x?q#f", "https", HostKind::domain, "h.example"},
      {"https://a@b@h.example/", "https", HostKind::domain, "h.example"},
      {"https://h.example:/x", "https", HostKind::domain, "h.example"},
      {"https://h.example:00000443/", "https", HostKind::domain, "h.example"},
      {"https://h.example./", "https", HostKind::domain, "h.example."},
      {"https://h.example\\@other.example/", "https", HostKind::domain, "h.example"},
      {"https://h.example#@other.example/", "https", HostKind::domain, "h.example"},
      {"https://%48.example/", "https", HostKind::domain, "h.example"},
      {"https://B\xc3\x9c"
       "cher.example/",
       "https", HostKind::domain,
       "b\xc3\x9c"
       "cher.example"},
      {"https://1.example/", "https", HostKind::domain, "1.example"},
      {"https://0x.example/", "https", HostKind::domain, "0x.example"},
      {"https://0x1000000000011z/", "https", HostKind::domain, "0x1000000000011z"},
      {"wss://h.example/", "wss", HostKind::domain, "h.example"},
      // Numeric forms are addresses, written back in dotted decimal.
      {"https://127.0.0.1/", "https", HostKind::ipv4, "127.0.0.1"},
      {"https://0x7f.1/", "https", HostKind::ipv4, "127.0.0.1"},
      {"https://0177.0.0.1./", "https", HostKind::ipv4, "127.0.0.1"},
      {"https://2130706433/", "https", HostKind::ipv4, "127.0.0.1"},
      {"https://1.0x10000/", "https", HostKind::ipv4, "1.1.0.0"},
      {"https://0x/", "https", HostKind::ipv4, "0.0.0.0"},
      {"https://255.255.255.255/", "https", HostKind::ipv4, "255.255.255.255"},
      {"https://[::1]:443/", "https", HostKind::ipv6, "[::1]"},
      {"https://[2001:DB8::1]/", "https", HostKind::ipv6, "[2001:db8::1]"},
      // Hosts of file URLs are not read; other schemes have an opaque host only after "//".
      {"file:///C:/x.exe", "file", HostKind::none, ""},
      {"FILE://a b/", "file", HostKind::none, ""},
      {"mailto:a@b.example", "mailto", HostKind::none, ""},
      {"javascript:alert(1)", "javascript", HostKind::none, ""},
      {"x-a.b+c:", "x-a.b+c", HostKind::none, ""},
      {"foo://User@Host.Example:12/p", "foo", HostKind::opaque, "Host.Example"},
      {"foo://h%20x/", "foo", HostKind::opaque, "h%20x"},
      {"foo:///p", "foo", HostKind::opaque, ""},
      {"foo://[::1]/", "foo", HostKind::ipv6, "[::1]"},
  };
  // ASSERT_TRUE ends the test at the first unreadable row, because the checks after it dereference
  // url.
  for (const auto& c : cases) {
    const auto url = read_url(c.text);
    ASSERT_TRUE(url) << "'" << c.text << "'";
    EXPECT_EQ(url->scheme, c.scheme) << "'" << c.text << "'";
    EXPECT_EQ(url->host_kind, c.kind) << "'" << c.text << "'";
    EXPECT_EQ(url->host, c.host) << "'" << c.text << "'";
  }
}

TEST(WebUrlTest, KeepsThePathAsWritten) {
  // The path is kept as written: dot segments, escapes and back slashes are untouched, and it ends
  // at whichever of '?' or '#' comes first. It is empty when the authority runs straight into a
  // query or the end of the text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h.example/a/../b/./c%7e%2F.zip?x=1#f", "/a/../b/./c%7e%2F.zip"},
      {"https://h.example:8443/\xc3\xa9 x#f?y", "/\xc3\xa9 x"},
      {"https://h.example\\dir\\f.zip", "\\dir\\f.zip"},
      {"https://h.example?x=1", ""},
      {"https://h.example", ""},
      {"foo://h/p/../q?x", "/p/../q"},
  };
  for (const auto& [text, path] : cases) {
    const auto url = read_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->path, path) << text;
  }
}

// One refused input: the stage at which reading stopped and, for a host fault, the host text as it
// stood.
struct Refused {
  std::string_view text;
  Fault fault;
  std::string_view host_text;  // for a host fault
};

TEST(WebUrlTest, SaysWhereAUrlStopsParsing) {
  // Scheme faults cover missing, invalid or unterminated schemes. Authority faults cover empty
  // hosts after userinfo, ports that are too large, non-numeric or negative, and a port with no
  // host. Host faults keep the raw host text, including percent escapes that decode to forbidden
  // characters. A special host that is empty gives a host fault with empty host text. An IPv4 part
  // above its byte range, too many parts, an empty part, a bad octal or hex digit, and a non-ASCII
  // byte before a numeric last label are all refused.
  const Refused cases[] = {
      {"", Fault::scheme, ""},
      {"   ", Fault::scheme, ""},
      {"h.example/x", Fault::scheme, ""},
      {"1https://h.example", Fault::scheme, ""},
      {"ht tp://h.example", Fault::scheme, ""},
      {"https//h.example", Fault::scheme, ""},
      {"https://user@/x", Fault::authority, ""},
      {"https://h.example:65536/", Fault::authority, ""},
      {"https://h.example:12a/", Fault::authority, ""},
      {"https://h.example:-1/", Fault::authority, ""},
      {"https://:443/", Fault::authority, ""},
      {"foo://user@/x", Fault::authority, ""},
      {"foo://h:99999/", Fault::authority, ""},
      {"https://", Fault::host, ""},
      {"https://?x", Fault::host, ""},
      {"http://", Fault::host, ""},
      {"https://a b.example/", Fault::host, "a b.example"},
      {"https://h%2fx.example/", Fault::host, "h%2fx.example"},
      {"https://h%25x.example/", Fault::host, "h%25x.example"},
      {"https://h%00x.example/", Fault::host, "h%00x.example"},
      {"https://h<x.example/", Fault::host, "h<x.example"},
      {"https://h^x.example/", Fault::host, "h^x.example"},
      {"https://h\x7fx.example/", Fault::host, "h\x7fx.example"},
      {"https://h]x.example/", Fault::host, "h]x.example"},
      {"https://[::1/", Fault::host, "[::1"},
      {"https://[zz::]/", Fault::host, "[zz::]"},
      {"https://[1:2]/", Fault::host, "[1:2]"},
      {"https://[]/", Fault::host, "[]"},
      {"https://256.0.0.1/", Fault::host, "256.0.0.1"},
      {"https://1.2.3.4.5/", Fault::host, "1.2.3.4.5"},
      {"https://1.0x1000000/", Fault::host, "1.0x1000000"},
      {"https://4294967296/", Fault::host, "4294967296"},
      {"https://99999999999999999999999/", Fault::host, "99999999999999999999999"},
      {"https://1..2/", Fault::host, "1..2"},
      {"https://08.1/", Fault::host, "08.1"},
      {"https://0x1g.1/", Fault::host, "0x1g.1"},  // ends in a number, so it must be an address
      {"https://b\xc3\xbc.1/", Fault::host, "b\xc3\xbc.1"},
      {"https://\xff.example/", Fault::host, "\xff.example"},
      {"https://%ff.example/", Fault::host, "%ff.example"},
      {"foo://a b/", Fault::host, "a b"},
      {"foo://h^x/", Fault::host, "h^x"},
      {"foo://h\\x/", Fault::host, "h\\x"},  // a back slash ends only a special URL's host
      {"foo://[zz]/", Fault::host, "[zz]"},
  };
  for (const auto& c : cases) {
    const auto url = read_url(c.text);
    // The streamed message runs only when the assertion fails, that is when url holds a value, so
    // dereferencing it there is valid.
    ASSERT_FALSE(url) << "'" << c.text << "' read as " << url->scheme << " " << url->host;
    EXPECT_EQ(url.error().fault, c.fault) << "'" << c.text << "'";
    EXPECT_EQ(url.error().host_text, c.host_text) << "'" << c.text << "'";
    // The error names the scheme it read exactly when the fault lies beyond the scheme.
    EXPECT_EQ(url.error().scheme.empty(), c.fault == Fault::scheme) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace tvl::web_url
