/*
 * Checks the loopback HttpTestServer's own behaviour through HttpClient: range answers, chunked
 * bodies, lengths that disagree, dropped requests and scripted statuses. The fetch helper sends
 * one request, with an optional Range header and a chosen method. It records the status, three
 * framing headers, the body and how the send ended into Got. The TestServer fixture gives each
 * test its own server and an engine client.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/http_client.hpp"
#include "support/content.hpp"
#include "support/http_server.hpp"

// The loopback server is what every engine test measures against; these check the parts of it
// that the client tests above do not already exercise.
namespace tvl::engine {
namespace {

using test::HttpTestServer;
using test::Route;

// status stays 0 when no head arrived. end starts as completed and is overwritten with the real
// outcome.
struct Got {
  int status = 0;
  std::optional<std::string> content_range, content_length, transfer_encoding;
  std::string body;
  HttpEnd end = HttpEnd::completed;
};

// Only the head's values are copied into Got, so nothing refers to the head after the send.
Got fetch(HttpClient& client, const std::string& url, std::optional<std::string> range = std::nullopt,
          HttpMethod method = HttpMethod::get) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  if (range) request.set_header("Range", *range);
  Got got;
  auto out = client.send(
      request,
      [&](const ResponseHead& h) -> Status {
        got.status = h.status;
        if (auto v = h.header("Content-Range")) got.content_range = std::string(*v);
        if (auto v = h.header("Content-Length")) got.content_length = std::string(*v);
        if (auto v = h.header("Transfer-Encoding")) got.transfer_encoding = std::string(*v);
        return {};
      },
      [&](std::span<const char> chunk) {
        got.body.append(chunk.data(), chunk.size());
        return true;
      });
  got.end = out.end;
  return got;
}

class TestServer : public ::testing::Test {
 protected:
  void SetUp() override { client_ = *HttpClient::create(HttpClientOptions::engine()); }
  HttpTestServer server_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(TestServer, RangesAreServedFromTheGeneratedContent) {
  server_.serve("/f", 1000);
  const auto seed = server_.seed_of("/f");
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::uint64_t offset, length;
  };
  for (const auto& c : {Case{"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
                        Case{"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
                        Case{"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
                        Case{"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
                        Case{"bytes=1000-", 416, "bytes */1000", 0, 0}}) {
    SCOPED_TRACE(c.range);
    auto got = fetch(*client_, server_.url("/f"), c.range);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_range, c.content_range);
    // A 416 carries no range of the content, so the body is compared only for 206.
    if (c.status == 206) {
      EXPECT_EQ(got.body, test::content_range(seed, c.offset, c.length));
    }
  }
}

TEST_F(TestServer, ChunkedBodiesAndSizesThatDisagree) {
  Route chunked;
  chunked.size = 300000;
  // With no length the body is sent chunked. With ranges ignored, the Range header gets a 200 with
  // the whole 300,000 bytes.
  chunked.omit_length = true;
  chunked.ranges = test::RangeMode::ignored;
  server_.route("/chunked", chunked);
  auto got = fetch(*client_, server_.url("/chunked"), "bytes=0-9");
  EXPECT_EQ(got.status, 200);
  EXPECT_FALSE(got.content_length.has_value());
  EXPECT_EQ(got.transfer_encoding, "chunked");
  EXPECT_EQ(test::sha256_hex(got.body), server_.expected_sha256("/chunked"));

  Route wrong;
  wrong.size = 5000;
  // The content is 5,000 bytes, but HEAD claims 6,000 and GET claims and sends 4,000. A range
  // answer still gives 5,000 as the total.
  wrong.head_length = 6000;
  wrong.body_length = 4000;
  server_.route("/wrong", wrong);
  EXPECT_EQ(fetch(*client_, server_.url("/wrong"), std::nullopt, HttpMethod::head).content_length, "6000");
  auto whole = fetch(*client_, server_.url("/wrong"));
  EXPECT_EQ(whole.content_length, "4000");
  EXPECT_EQ(whole.body.size(), 4000u);
  EXPECT_EQ(test::sha256_hex(whole.body), server_.expected_sha256("/wrong"));
  EXPECT_EQ(fetch(*client_, server_.url("/wrong"), "bytes=0-0").content_range, "bytes 0-0/5000");
}

TEST_F(TestServer, DropsOnlyTheFirstRequestsAndFollowsTheStatusScript) {
  Route flaky;
  flaky.size = 50000;
  flaky.drop_after = 1234;
  // Only the first two requests are cut, at 1,234 bytes each. The third gets all 50,000.
  flaky.drop_requests = 2;
  // Request 4 gets 403. From request 5 the route answers normally again with 200.
  flaky.status_from = {{4, 403}, {5, 0}};
  server_.route("/flaky", flaky);
  for (int i = 0; i < 2; ++i) {
    auto got = fetch(*client_, server_.url("/flaky"));
    EXPECT_EQ(got.end, HttpEnd::stream_failed);
    EXPECT_EQ(got.body.size(), 1234u);
  }
  EXPECT_EQ(fetch(*client_, server_.url("/flaky")).body.size(), 50000u);
  EXPECT_EQ(fetch(*client_, server_.url("/flaky")).status, 403);
  EXPECT_EQ(fetch(*client_, server_.url("/flaky")).status, 200);
  EXPECT_EQ(fetch(*client_, server_.url("/nothing-here")).status, 404);

  // The log keeps all five requests to the path, numbered from 1.
  auto seen = server_.requests_for("/flaky");
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].number, 5u);
  EXPECT_EQ(seen[0].method, "GET");
}

}  // namespace
}  // namespace tvl::engine
