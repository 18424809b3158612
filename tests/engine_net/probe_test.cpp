/*
 * Exercises probe_url, which finds a download's size, range support, file name, type, validators
 * and stored encoding. It sends a HEAD and, when that answer is not enough, a GET for bytes=0-0.
 * Each test scripts routes on the loopback server and probes through the Probe fixture. It checks
 * the ProbeResult and the order of methods the server logged, which shows whether the GET was
 * needed. The last test checks apply_request_headers, which builds the header list with the
 * default agent and Accept-Encoding: identity.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/probe.hpp"
#include "engine/request_headers.hpp"
#include "support/http_server.hpp"

namespace tvl::engine {
namespace {

using test::HttpTestServer;
using test::RangeMode;
using test::Route;

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = HttpClient::create(HttpClientOptions::engine());
    ASSERT_TRUE(created.has_value());
    client_ = *created;
  }

  // Probes the test server's URL for a path. strict and headers default to off and none.
  Result<ProbeResult> probe(const std::string& path, bool strict = false,
                            const std::optional<RequestHeaders>& headers = std::nullopt) {
    return probe_url(*client_, server_.url(path), headers, strict);
  }

  // Lists the methods logged for one path in arrival order.
  std::vector<std::string> methods(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests_for(path)) out.push_back(r.method);
    return out;
  }

  HttpTestServer server_;
  std::shared_ptr<HttpClient> client_;
};

using Methods = std::vector<std::string>;

TEST_F(Probe, HeadWithSizeAndRangesIsEnough) {
  Route route;
  route.size = 123456;
  route.content_type = "application/zip; charset=binary";
  server_.route("/files/archive.zip", route);

  // The HEAD gives a size and accepts ranges, so no GET follows. The type is kept whole with its
  // parameters, and the name comes from the last path segment.
  auto r = probe("/files/archive.zip");
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(methods("/files/archive.zip"), (Methods{"HEAD"}));
  EXPECT_EQ(*r, (ProbeResult{.total_size = 123456,
                             .final_url = server_.url("/files/archive.zip"),
                             .filename = "archive.zip",
                             .content_type = "application/zip; charset=binary",
                             .accept_ranges = true,
                             .is_attachment = false,
                             .validator = std::nullopt,
                             .other_validator = std::nullopt,
                             .content_encoding = std::nullopt}));
  auto head = server_.requests()[0];
  // With no headers handed over, the default User-Agent is sent, and the HEAD carries no Range.
  EXPECT_EQ(head.header("User-Agent"), std::string(DEFAULT_USER_AGENT));
  EXPECT_FALSE(head.header("Range").has_value());
}

TEST_F(Probe, StrictModeNeedsADispositionNameAndNoHtml) {
  struct Case {
    std::optional<std::string> disposition;
    std::string content_type;
    Methods expected;
    std::string filename;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "application/octet-stream", {"HEAD", "GET"}, "setup.exe"},
      {"attachment; filename=\"tool.exe\"", "application/octet-stream", {"HEAD"}, "tool.exe"},
      {"attachment; filename=\"tool.exe\"", "Text/HTML; charset=utf-8", {"HEAD", "GET"}, "tool.exe"},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    Route route;
    route.size = 5000;
    route.content_disposition = c.disposition;
    route.content_type = c.content_type;
    server_.route("/setup.exe", route);
    auto r = probe("/setup.exe", true);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(methods("/setup.exe"), c.expected);
    EXPECT_EQ(r->filename, c.filename);
    EXPECT_EQ(r->total_size, 5000u);
    EXPECT_TRUE(r->accept_ranges);
    if (c.expected.size() == 2) {
      EXPECT_EQ(server_.requests()[1].header("Range"), "bytes=0-0");
    }
  }
  // Without strict the first server's HEAD would have been enough.
  server_.clear_requests();
  Route plain;
  plain.size = 5000;
  server_.route("/setup.exe", plain);
  ASSERT_TRUE(probe("/setup.exe", false));
  EXPECT_EQ(methods("/setup.exe"), (Methods{"HEAD"}));
}

TEST_F(Probe, SizeAndRangesFromTheGetWhenHeadIsRefusedOrIncomplete) {
  struct Case {
    const char* name;
    Route route;
    std::optional<std::uint64_t> total_size;
    bool accept_ranges;
  };
  Route refused;
  refused.size = 5000;
  refused.head_allowed = false;
  Route star = refused;
  star.unknown_total = true;
  Route whole;
  whole.size = 7777;
  whole.ranges = RangeMode::ignored;
  whole.accept_ranges = std::nullopt;
  Route unknown = whole;
  unknown.omit_length = true;
  // Each case refuses or weakens the HEAD and so needs the GET. A 206 with a known total gives
  // size and ranges. A "*" total gives neither. A 200 gives no ranges, and the size only when a
  // length is present.
  const std::vector<Case> cases = {
      {"HEAD 405, GET 206 bytes 0-0/5000", refused, 5000, true},
      {"HEAD 405, GET 206 bytes 0-0/*", star, std::nullopt, false},
      {"GET 200 with the whole length", whole, 7777, false},
      {"GET 200 without a length", unknown, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    server_.route("/data.bin", c.route);
    auto r = probe("/data.bin");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(methods("/data.bin"), (Methods{"HEAD", "GET"}));
    EXPECT_EQ(server_.requests()[1].header("Range"), "bytes=0-0");
    EXPECT_EQ(r->total_size, c.total_size);
    EXPECT_EQ(r->accept_ranges, c.accept_ranges);
    EXPECT_EQ(r->filename, "data.bin");
  }
}

// A HEAD that says 0 bytes is not believed until a GET says so: the file is made empty only for
// a server whose GET finds nothing to send either.
TEST_F(Probe, ZeroLengthFromHeadIsConfirmedByAGet) {
  struct Case {
    const char* name;
    Route route;
    Methods methods;
    std::optional<std::uint64_t> total_size;
    bool accept_ranges;
  };
  Route careless;
  careless.size = 300000;
  // HEAD claims 0 of 300,000 bytes, so the GET's answer decides the size and ranges, as in the
  // refused-HEAD cases.
  careless.head_length = 0;
  Route careless_whole = careless;
  careless_whole.ranges = RangeMode::ignored;
  Route careless_chunked = careless_whole;
  careless_chunked.omit_length = true;
  Route careless_star = careless;
  careless_star.unknown_total = true;
  Route empty;
  empty.size = 0;
  const std::vector<Case> cases = {
      {"GET 206 names the size", careless, {"HEAD", "GET"}, 300000, true},
      {"GET 200 with the whole length", careless_whole, {"HEAD", "GET"}, 300000, false},
      {"GET 200 without a length", careless_chunked, {"HEAD", "GET"}, std::nullopt, false},
      {"GET 206 bytes 0-0/*", careless_star, {"HEAD", "GET"}, std::nullopt, false},
      {"empty file: 416, then a whole GET of 0 bytes", empty, {"HEAD", "GET", "GET"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    server_.route("/data.bin", c.route);
    auto r = probe("/data.bin");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(methods("/data.bin"), c.methods);
    EXPECT_EQ(r->total_size, c.total_size);
    EXPECT_EQ(r->accept_ranges, c.accept_ranges);
    const auto requests = server_.requests_for("/data.bin");
    if (c.methods.size() == 3) {
      EXPECT_FALSE(requests[2].header("Range").has_value());
    }
  }
}

// The coding the server stores a file in is what its answers name; the GET's when it asks.
TEST_F(Probe, StoredEncodingIsTakenFromTheAnswers) {
  struct Case {
    const char* name;
    std::optional<std::string> encoding;
    bool head_allowed;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"gzip on HEAD", "gzip", true, "gzip"},
      {"x-gzip on GET", "X-GZIP", false, "x-gzip"},
      {"identity", "identity", true, std::nullopt},
      {"none", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route route;
    route.size = 5000;
    route.head_allowed = c.head_allowed;
    if (c.encoding) route.extra_headers = {{"Content-Encoding", *c.encoding}};
    server_.route("/pack.tar.gz", route);
    auto r = probe("/pack.tar.gz");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->content_encoding, c.expected);
    EXPECT_EQ(r->total_size, 5000u);
  }
}

TEST_F(Probe, AcceptRangesValueDecidesWhetherHeadIsEnough) {
  struct Case {
    std::optional<std::string> accept_ranges;
    Methods expected;
  };
  const std::vector<Case> cases = {
      {"bytes", {"HEAD"}}, {"Bytes", {"HEAD"}}, {"none", {"HEAD", "GET"}}, {std::nullopt, {"HEAD", "GET"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept_ranges.value_or("(absent)"));
    server_.clear_requests();
    Route route;
    route.size = 900;
    route.accept_ranges = c.accept_ranges;
    route.ranges = RangeMode::ignored;
    server_.route("/r.bin", route);
    auto r = probe("/r.bin");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(methods("/r.bin"), c.expected);
    // The HEAD's word is trusted alone; a GET answered with 200 means no ranges.
    EXPECT_EQ(r->accept_ranges, c.expected.size() == 1);
    EXPECT_EQ(r->total_size, 900u);
  }
}

TEST_F(Probe, DispositionDecidesAttachmentAndName) {
  struct Case {
    std::string disposition;
    bool attachment;
    std::string filename;
  };
  const std::vector<Case> cases = {
      {"attachment; filename=\"report.pdf\"", true, "report.pdf"},
      {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", true, "fallback.dat"},
      {"inline; filename=CON.txt", true, "fallback.dat"},
      {"attachment; filename=\"a:b?.zip\"", true, "ab.zip"},
      {"attachment; filename=\"name. . \"", true, "name"},
      {"attachment; filename*=UTF-8''.bashrc; filename=\".profile\"", true, "profile"},
      {"attachment; filename=\"...\"", true, "fallback.dat"},
      {"inline", false, "fallback.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    Route route;
    route.size = 10;
    route.content_disposition = c.disposition;
    server_.route("/fallback.dat", route);
    auto r = probe("/fallback.dat");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->is_attachment, c.attachment);
    EXPECT_EQ(r->filename, c.filename);
  }
}

TEST_F(Probe, NamesFromTheAddress) {
  server_.serve("/files/", 10);
  server_.serve("/my%20file.zip", 10);
  server_.serve("/dir/...", 10);
  server_.serve("/home/.bash_login", 10);
  // A trailing slash and an all-dot segment have no usable name, giving download.bin. Percent
  // escapes are kept, the query is dropped, and a leading dot is removed.
  auto slash = probe("/files/");
  auto escaped = probe("/my%20file.zip?x=1");
  auto dots = probe("/dir/...");
  auto hidden = probe("/home/.bash_login");
  ASSERT_TRUE(slash && escaped && dots && hidden);
  EXPECT_EQ(slash->filename, "download.bin");
  EXPECT_EQ(escaped->filename, "my%20file.zip");
  EXPECT_EQ(dots->filename, "download.bin");
  EXPECT_EQ(hidden->filename, "bash_login");
}

TEST_F(Probe, RedirectToAnotherHostGivesItsAddressAndTheGetGoesStraightThere) {
  Route start;
  start.redirect_to = server_.localhost_url("/final/pkg.tar.gz");
  server_.route("/start", start);
  Route final_route;
  final_route.size = 4242;
  // Without Accept-Ranges the HEAD is not enough. The GET goes straight to the redirect's target,
  // and its 206 yields ranges and the size.
  final_route.accept_ranges = std::nullopt;  // so that the GET is needed
  server_.route("/final/pkg.tar.gz", final_route);

  auto r = probe("/start");
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->final_url, server_.localhost_url("/final/pkg.tar.gz"));
  EXPECT_EQ(r->filename, "pkg.tar.gz");
  EXPECT_EQ(r->total_size, 4242u);
  EXPECT_TRUE(r->accept_ranges);
  // The start path sees only the HEAD; both requests reach the final path.
  EXPECT_EQ(methods("/start"), (Methods{"HEAD"}));
  EXPECT_EQ(methods("/final/pkg.tar.gz"), (Methods{"HEAD", "GET"}));
}

TEST_F(Probe, ErrorTexts) {
  Route missing;
  // The first request gets 404, and the error text carries the standard phrase. 599 gets the
  // unknown-phrase text.
  missing.status_from = {{1, 404}};
  server_.route("/gone", missing);
  auto not_found = probe("/gone");
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().outer(), "server returned HTTP 404 Not Found");

  Route odd;
  odd.status_from = {{1, 599}};
  server_.route("/odd", odd);
  auto unknown = probe("/odd");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().outer(), "server returned HTTP 599 <unknown status code>");

  // Sizes a file cannot have (the store keeps signed 64-bit values) are refused, from either answer.
  Route huge_head;
  huge_head.size = 10;
  // 9,223,372,036,854,775,808 is 2^63, one past the largest signed 64-bit value. The next route's
  // total is 2^64 − 1 in a Content-Range from the GET.
  huge_head.head_length = 9'223'372'036'854'775'808ULL;
  server_.route("/huge-head", huge_head);
  Route huge_range;
  huge_range.size = 10;
  huge_range.head_allowed = false;
  huge_range.content_range_total = "18446744073709551615";
  server_.route("/huge-range", huge_range);
  for (const auto& [path, size] : {std::pair<std::string, std::string>{"/huge-head", "9223372036854775808"},
                                   {"/huge-range", "18446744073709551615"}}) {
    auto huge = probe(path);
    ASSERT_FALSE(huge.has_value()) << path;
    EXPECT_EQ(huge.error().outer(), "the server reported an impossible size of " + size + " bytes");
  }

  const std::string url = server_.url("/gone");
  server_.stop();
  auto refused = probe_url(*client_, url, std::nullopt, false);
  ASSERT_FALSE(refused.has_value());
  // A refused connection gives a generic outer message, with the client's error kept beneath it as
  // the cause.
  EXPECT_EQ(refused.error().outer(), "server probe failed");
  EXPECT_GT(refused.error().chain().size(), 1u);  // the client's error stays as the cause
}

TEST_F(Probe, CookieWithALineBreakFailsTheProbeWithoutSendingAnything) {
  server_.serve("/f.bin", 10);
  RequestHeaders headers;
  // The line break is refused before sending, as in the client's own header checks. The failure
  // names Cookie, and the server logs nothing.
  headers.cookie_header = "session=1\r\nX-Injected: yes";
  auto r = probe("/f.bin", false, headers);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().outer(), "server probe failed");
  EXPECT_NE(r.error().full().find("Cookie"), std::string::npos);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Probe, HandedOverHeadersAreSentWithBothRequests) {
  Route route;
  route.size = 10;
  // With HEAD refused a GET follows, and the handed-over referer, agent and cookie must be on both
  // requests.
  route.head_allowed = false;
  server_.route("/f.bin", route);
  RequestHeaders headers{
      .referer = "https://example.test/page", .user_agent = "Browser/1.0", .cookie_header = "a=1"};
  ASSERT_TRUE(probe("/f.bin", false, headers));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("User-Agent"), "Browser/1.0");
    EXPECT_EQ(r.header("Referer"), "https://example.test/page");
    EXPECT_EQ(r.header("Cookie"), "a=1");
  }
}

// The version the download will ask for: a strong ETag, else Last-Modified; the GET's when the
// HEAD was not enough; a weak tag only when nothing else names the version. The other kind named
// beside it is kept as well.
TEST_F(Probe, ValidatorIsTheStrongETagElseLastModified) {
  const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
  struct Case {
    std::string path;
    std::optional<std::string> etag, last_modified;
    bool head_allowed;
    std::optional<std::string> validator, other;
  };
  const std::vector<Case> cases = {
      {"/strong", "\"v1\"", date, true, "\"v1\"", date},
      {"/weak", "W/\"v1\"", date, true, date, "W/\"v1\""},
      {"/weak-only", "W/\"v1\"", std::nullopt, true, "W/\"v1\"", std::nullopt},
      {"/unquoted", "v1", std::nullopt, true, std::nullopt, std::nullopt},
      {"/none", std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
      {"/get-only", "\"g\"", date, false, "\"g\"", date},
  };
  for (const auto& c : cases) {
    Route route;
    route.size = 5000;
    route.etag = c.etag;
    route.last_modified = c.last_modified;
    route.head_allowed = c.head_allowed;
    server_.route(c.path, route);
    auto r = probe(c.path);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().full();
    EXPECT_EQ(r->validator, c.validator) << c.path;
    EXPECT_EQ(r->other_validator, c.other) << c.path;
    // Every probe request asks for identity coding, so sizes and validators refer to the stored
    // bytes.
    for (const auto& request : server_.requests_for(c.path))
      EXPECT_EQ(request.header("Accept-Encoding"), "identity") << c.path;
  }
}

TEST(ApplyRequestHeaders, BlankValuesAreSkippedAndOthersKeptUntrimmed) {
  // The default agent starts with a fixed name and version, contains the website host, and ends
  // with a closing parenthesis.
  EXPECT_TRUE(std::string_view(DEFAULT_USER_AGENT).starts_with("TovrelDownloadManager/1.0.7 (+"));
  EXPECT_NE(std::string_view(DEFAULT_USER_AGENT).find(TVL_WEBSITE_HOST), std::string_view::npos);
  EXPECT_TRUE(std::string_view(DEFAULT_USER_AGENT).ends_with(")"));

  auto headers_of = [](const std::optional<RequestHeaders>& h) {
    return apply_request_headers({}, h).headers;
  };
  const HttpHeader identity{"Accept-Encoding", "identity"};
  EXPECT_EQ(headers_of(std::nullopt),
            (std::vector<HttpHeader>{{"User-Agent", std::string(DEFAULT_USER_AGENT)}, identity}));
  // Empty, space-and-tab, and U+3000 (ideographic space) values all count as blank. They are
  // skipped, leaving only the default agent and identity.
  EXPECT_EQ(headers_of(RequestHeaders{.referer = "", .user_agent = " \t ", .cookie_header = "\u3000"}),
            (std::vector<HttpHeader>{{"User-Agent", std::string(DEFAULT_USER_AGENT)}, identity}));
  // Values that are not blank are kept untrimmed, in this order: User-Agent, Accept-Encoding,
  // Referer, Cookie. A handed-over agent replaces the default.
  EXPECT_EQ(headers_of(RequestHeaders{.referer = " r ", .user_agent = " UA ", .cookie_header = " a=1; b=2 "}),
            (std::vector<HttpHeader>{
                {"User-Agent", " UA "}, identity, {"Referer", " r "}, {"Cookie", " a=1; b=2 "}}));
}

}  // namespace
}  // namespace tvl::engine
