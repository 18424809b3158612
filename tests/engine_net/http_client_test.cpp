/*
 * Exercises HttpClient against the loopback HttpTestServer. Each test scripts routes with sizes,
 * redirects, delays, drops, stalls or throttling, sends through a client built from the engine
 * option set, and checks the HttpOutcome end state, whether the head arrived, and the byte counts
 * against what the server generated and logged. The helpers engine_client, get and fetch build the
 * client and a bare request, and summarise one send into a Received record through the send call's
 * head and body handlers. Cancellation comes from a Signal subscription placed in the request's
 * stop field. Environment overrides come from a ScopedEnvironment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/http_client.hpp"
#include "engine/signal.hpp"
#include "support/content.hpp"
#include "support/environment.hpp"
#include "support/http_server.hpp"

namespace tvl::engine {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::Route;

// Creates a client from HttpClientOptions::engine() and records a non-fatal test failure when
// create returns no value.
std::shared_ptr<HttpClient> engine_client() {
  auto client = HttpClient::create(HttpClientOptions::engine());
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Sets only the URL, so the method, headers, timeout and stop subscription keep HttpRequest's
// defaults.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// What one request delivered.
struct Received {
  HttpOutcome outcome;
  // Stays empty when the head handler never ran, for example when sending failed before any answer
  // arrived.
  std::optional<ResponseHead> head;
  // Sum of all chunk sizes handed to the body handler, counted whether or not the body is kept.
  std::uint64_t bytes = 0;
  // Largest single chunk seen, which lets a test check that chunks stay within the receive buffer.
  std::size_t largest_chunk = 0;
  std::string body;  // only when asked to keep it
};

// The head handler stores a copy of the head and accepts it by returning an empty Status. The body
// handler counts each chunk and returns true, so the transfer is never stopped from this side.
// With keep_body false, large bodies are counted but not stored.
Received fetch(HttpClient& client, const HttpRequest& request, bool keep_body = false) {
  Received r;
  r.outcome = client.send(
      request,
      [&](const ResponseHead& h) -> Status {
        r.head = h;
        return {};
      },
      [&](std::span<const char> chunk) {
        r.bytes += chunk.size();
        r.largest_chunk = std::max(r.largest_chunk, chunk.size());
        if (keep_body) r.body.append(chunk.data(), chunk.size());
        return true;
      });
  return r;
}

// status_text joins the code with its standard reason phrase, or with "<unknown status code>" when
// there is none, as for 599. reason_phrase returns no value for such a code, for example 299.
TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(206), "206 Partial Content");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_FALSE(reason_phrase(299).has_value());
}

TEST(HttpClient, StreamsA64MiBBodyInBoundedChunks) {
  HttpTestServer server;
  // 64 << 20 is 67,108,864 bytes. That is far larger than any receive buffer, so the body must
  // arrive as many chunks.
  constexpr std::uint64_t size = 64ull << 20;
  server.serve("/big.bin", size);
  auto client = engine_client();

  test::Sha256 digest;
  std::uint64_t bytes = 0;
  std::size_t largest = 0;
  // nullptr in place of a head handler is accepted, and the body still flows. The body is hashed
  // chunk by chunk rather than kept, and the digest must equal the server's digest for the route.
  auto outcome = client->send(get(server.url("/big.bin")), nullptr, [&](std::span<const char> chunk) {
    digest.update(std::string_view(chunk.data(), chunk.size()));
    bytes += chunk.size();
    largest = std::max(largest, chunk.size());
    return true;
  });
  // On failure the message carries the full error chain, or an empty string when the outcome has
  // no error.
  ASSERT_TRUE(outcome.ok()) << (outcome.error ? outcome.error->full() : "");
  EXPECT_EQ(bytes, size);
  EXPECT_EQ(digest.hex_digest(), server.expected_sha256("/big.bin"));
  // Chunks never exceed the receive buffer: the body is handed on as it arrives.
  EXPECT_LE(largest, client->options().buffer_size);
}

TEST(HttpClient, HeadOfTheFinalResponseAfterARedirectToAnotherHost) {
  HttpTestServer server;
  Route moved;
  // The redirect target is the same server under the name localhost, so the second hop goes to a
  // different host on the same port.
  moved.redirect_to = server.localhost_url("/final.bin");
  moved.redirect_status = 301;
  server.route("/start", moved);
  Route final_route;
  final_route.size = 1000;
  // The value's surrounding spaces check that the head hands out values trimmed, and the
  // lower-case lookups below check that header names match regardless of case.
  final_route.extra_headers = {{"X-Custom", "  padded value  "}};
  server.route("/final.bin", final_route);
  auto client = engine_client();

  auto r = fetch(*client, get(server.url("/start")), true);
  ASSERT_TRUE(r.outcome.ok()) << (r.outcome.error ? r.outcome.error->full() : "");
  ASSERT_TRUE(r.head);
  EXPECT_EQ(r.head->status, 200);
  EXPECT_EQ(r.head->status_text(), "200 OK");
  EXPECT_EQ(r.head->final_url, server.localhost_url("/final.bin"));
  EXPECT_EQ(r.head->header("content-length"), "1000");
  EXPECT_EQ(r.head->header("x-custom"), "padded value");
  EXPECT_EQ(r.body, test::content_range(server.seed_of("/final.bin"), 0, 1000));
  // One request for the 301 and one for the final file. The second request's Host names localhost
  // and the port, which shows the hop really went to the new host.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST(HttpClient, SendsExactlyTheGivenHeadersAndNoDefaults) {
  HttpTestServer server;
  Route route;
  route.size = 10;
  // The server sets a cookie, and the second fetch checks that it is not returned.
  route.extra_headers = {{"Set-Cookie", "sid=1; Path=/"}};
  server.route("/f", route);
  auto client = engine_client();
  auto request = get(server.url("/f"));
  request.set_header("X-One", "1");
  // Header names are matched regardless of case, so this replaces X-One instead of adding a second
  // header, and the server sees only "2".
  request.set_header("x-one", "2");  // replaces
  // An empty value is still sent, as an empty header rather than being dropped.
  request.set_header("X-Empty", "");
  ASSERT_TRUE(fetch(*client, request).outcome.ok());
  // A cookie from one answer is not sent back with the next: there is no cookie store.
  ASSERT_TRUE(fetch(*client, request).outcome.ok());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("X-One"), "2");
  EXPECT_EQ(seen[0].header("X-Empty"), "");
  // The client adds no User-Agent and no Accept-Encoding of its own; only the headers set on the
  // request go out.
  EXPECT_FALSE(seen[0].header("User-Agent").has_value());
  EXPECT_FALSE(seen[1].header("Cookie").has_value());
  EXPECT_FALSE(seen[0].header("Accept-Encoding").has_value());
}

TEST(HttpClient, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeSending) {
  HttpTestServer server;
  server.serve("/f", 10);
  auto client = engine_client();
  // The cases are CR LF with an injected header, a bare LF, a bare CR, and an embedded NUL. The
  // NUL case is built with an explicit length of 3, so the NUL stays in the string.
  for (std::string bad : {std::string("a=1\r\nX-Injected: yes"), std::string("a=1\nb"), std::string("a=1\rb"),
                          std::string("a\0b", 3)}) {
    auto request = get(server.url("/f"));
    request.set_header("Cookie", bad);
    auto r = fetch(*client, request);
    EXPECT_EQ(r.outcome.end, HttpEnd::send_failed);
    ASSERT_TRUE(r.outcome.error);
    // The error's outer text names the offending header, so a caller can tell which value was
    // refused.
    EXPECT_NE(r.outcome.error->outer().find("Cookie"), std::string::npos);
  }
  auto request = get(server.url("/f"));
  // A header name containing a space is refused the same way as a bad value.
  request.set_header("Bad Name", "x");
  EXPECT_EQ(fetch(*client, request).outcome.end, HttpEnd::send_failed);
  // None of the refused requests, value or name, ever reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, HandlersCanRejectTheHeadOrStopTheBody) {
  HttpTestServer server;
  server.serve("/f", 4 << 20);
  auto client = engine_client();

  // A head handler that returns a failure ends the send as head_rejected, with the handler's own
  // message as the outer error. The body handler must never be called.
  auto rejected = client->send(
      get(server.url("/f")), [](const ResponseHead&) -> Status { return fail("not wanted"); },
      [](std::span<const char>) {
        ADD_FAILURE() << "body after a rejected head";
        return true;
      });
  EXPECT_EQ(rejected.end, HttpEnd::head_rejected);
  ASSERT_TRUE(rejected.error);
  EXPECT_EQ(rejected.error->outer(), "not wanted");

  std::uint64_t bytes = 0;
  // Returning false from the first chunk stops the transfer. Some bytes arrived, but far fewer
  // than the 4 MiB route (4 << 20 bytes).
  auto aborted = client->send(get(server.url("/f")), nullptr, [&](std::span<const char> chunk) {
    bytes += chunk.size();
    return false;
  });
  EXPECT_EQ(aborted.end, HttpEnd::body_aborted);
  EXPECT_TRUE(aborted.head_received);
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(bytes, 4u << 20);
}

TEST(HttpClient, FailuresBeforeAndAfterTheHeadAreTold) {
  HttpTestServer server;
  Route dropping;
  dropping.size = 1 << 20;
  // The server closes the connection after 100,000 of the 1 MiB body. The head was already
  // received, so the end is stream_failed, and exactly those bytes were delivered.
  dropping.drop_after = 100000;
  server.route("/drop", dropping);
  Route slow;
  slow.size = 10;
  slow.head_delay = 3s;
  server.route("/slow", slow);
  Route loop;
  loop.redirect_to = "/loop";
  server.route("/loop", loop);
  Route ftp;
  ftp.redirect_to = "ftp://127.0.0.1/file";
  server.route("/ftp", ftp);
  auto client = engine_client();

  auto dropped = fetch(*client, get(server.url("/drop")));
  EXPECT_EQ(dropped.outcome.end, HttpEnd::stream_failed);
  EXPECT_TRUE(dropped.outcome.head_received);
  EXPECT_TRUE(dropped.outcome.error);
  EXPECT_EQ(dropped.bytes, 100000u);

  auto request = get(server.url("/slow"));
  // The per-request timeout of 300 ms fires long before the route's 3 s head delay. The 2.5 s
  // bound shows the send did not wait for the head.
  request.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = fetch(*client, request);
  EXPECT_EQ(timed_out.outcome.end, HttpEnd::send_failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // Ten redirects are followed; the eleventh is an error.
  auto looping = fetch(*client, get(server.url("/loop")));
  EXPECT_EQ(looping.outcome.end, HttpEnd::send_failed);
  // /loop redirects to itself, so the server logs the first request plus the ten followed
  // redirects.
  EXPECT_EQ(server.requests_for("/loop").size(), 11u);

  // A redirect to a non-HTTP scheme ends as send_failed, like any other failure before a head.
  EXPECT_EQ(fetch(*client, get(server.url("/ftp"))).outcome.end, HttpEnd::send_failed);

  const std::string closed_url = server.url("/drop");
  // Once the server has stopped, the connection is refused before any head, which differs from the
  // mid-body drop above.
  server.stop();
  auto refused = fetch(*client, get(closed_url));
  EXPECT_EQ(refused.outcome.end, HttpEnd::send_failed);
  EXPECT_FALSE(refused.outcome.head_received);
}

TEST(HttpClient, StopSignalEndsTheWaitForTheResponseHeadAtOnce) {
  HttpTestServer server;
  Route slow;
  slow.size = 10;
  slow.head_delay = 5s;
  server.route("/slow", slow);
  auto client = engine_client();

  Signal signal;
  auto sub = signal.subscribe();
  auto request = get(server.url("/slow"));
  request.stop = &sub;
  // Holds the raise time as a raw steady_clock tick count in an atomic, so the main thread can
  // read it after join and rebuild a time_point.
  std::atomic<std::int64_t> raised_at{0};
  std::thread raiser([&] {
    // Waiting until the server has logged the request ensures the client is already blocked on the
    // 5 s head delay when the signal is raised.
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    std::this_thread::sleep_for(100ms);
    raised_at = std::chrono::steady_clock::now().time_since_epoch().count();
    signal.raise();
  });
  auto r = fetch(*client, request);
  const auto ended = std::chrono::steady_clock::now();
  raiser.join();
  EXPECT_EQ(r.outcome.end, HttpEnd::interrupted);
  EXPECT_FALSE(r.outcome.head_received);
  // The time from the raise to the send's return must be under 1 s, against a head that would have
  // taken 5 s.
  const auto waited =
      ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(raised_at));
  std::cout << "stop took effect after "
            << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << " us\n";
  EXPECT_LT(waited, 1s);
  EXPECT_FALSE(sub.has_changed());  // the interruption took the change
}

TEST(HttpClient, StopSignalDuringTheBodyAndBeforeTheRequest) {
  HttpTestServer server;
  Route throttled;
  throttled.size = 1 << 20;
  // At 64 KiB/s the 1 MiB body would take about 16 s. Raising the signal inside the first chunk
  // must end the send as interrupted after the head, long before that.
  throttled.rate_limit_bps = 64 * 1024;
  server.route("/throttled", throttled);
  auto client = engine_client();

  Signal signal;
  auto sub = signal.subscribe();
  auto request = get(server.url("/throttled"));
  request.stop = &sub;
  std::uint64_t bytes = 0;
  auto outcome = client->send(request, nullptr, [&](std::span<const char> chunk) {
    if (bytes == 0) signal.raise();
    bytes += chunk.size();
    return true;
  });
  EXPECT_EQ(outcome.end, HttpEnd::interrupted);
  EXPECT_TRUE(outcome.head_received);
  EXPECT_LT(bytes, 1u << 20);

  // A raise that came before the request started still counts for this subscriber.
  signal.raise();
  // Clears the server's request log before the next send.
  server.clear_requests();
  EXPECT_EQ(fetch(*client, request).outcome.end, HttpEnd::interrupted);
}

TEST(HttpClient, ReusesPooledConnectionsAcrossRequestsAndThreads) {
  HttpTestServer server;
  server.serve("/f", 64 * 1024);
  auto client = engine_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(*client, get(server.url("/f"))).outcome.ok());
  // Three sequential fetches all went over a single accepted connection.
  EXPECT_EQ(server.connections_accepted(), 1u);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // There are 8 threads doing 10 fetches each. All 80 must deliver the full 64 KiB. At most 9
  // connections are allowed: the pooled one from above plus at most one per thread.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = fetch(*client, get(server.url("/f")));
        if (r.outcome.ok() && r.bytes == 64 * 1024) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_LE(server.connections_accepted(), 9u);
}

TEST(HttpClient, IdleConnectionsAreClosedAfterTheIdleTimeWithoutAnotherRequest) {
  HttpTestServer server;
  server.serve("/f", 4096);
  HttpClientOptions options = HttpClientOptions::engine();
  // The idle time is lowered from the engine default so that the close can be seen within the
  // test's 10 s wait.
  options.idle_timeout = 500ms;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);
  // In each round the connection is open right after the fetch, and the server then sees it close
  // with no further request. Round two must therefore open a new connection.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(fetch(**client, get(server.url("/f"))).outcome.ok());
    EXPECT_EQ(server.open_connections(), 1u) << round;
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 10s)) << round;
  }
  // The second request could not reuse the closed connection.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// A server that goes silent ends the request as a network failure once the stall limit passes,
// long before the total limit, whether it went silent in the body or before its head.
TEST(HttpClient, SilentServerEndsTheRequestAfterTheStallTime) {
  HttpTestServer server;
  Route silent;
  silent.size = 1 << 20;
  // The server sends 30,000 bytes of the 1 MiB body and then nothing. With a 1 s stall limit, the
  // send ends as stream_failed with exactly those bytes and a message naming the limit.
  silent.stall_after = 30000;
  server.route("/silent", silent);
  Route late;
  late.size = 10;
  late.head_delay = 30s;
  server.route("/late", late);
  HttpClientOptions options = HttpClientOptions::engine();
  options.stall_timeout = 1s;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);

  auto in_body = fetch(**client, get(server.url("/silent")));
  EXPECT_EQ(in_body.outcome.end, HttpEnd::stream_failed);
  EXPECT_TRUE(in_body.outcome.head_received);
  EXPECT_EQ(in_body.bytes, 30000u);
  ASSERT_TRUE(in_body.outcome.error);
  EXPECT_EQ(in_body.outcome.error->outer(), "the server sent nothing for 1 s");

  // A head delayed by 30 s hits the same 1 s stall limit before any head arrives, so this ends as
  // send_failed.
  auto before_head = fetch(**client, get(server.url("/late")));
  EXPECT_EQ(before_head.outcome.end, HttpEnd::send_failed);
  EXPECT_FALSE(before_head.outcome.head_received);

  // A slow but steady body is not silent.
  Route steady;
  steady.size = 64 * 1024;
  // 64 KiB at 64 KiB/s takes about a second in total, but data keeps arriving, so the stall limit
  // never fires.
  steady.rate_limit_bps = 64 * 1024;
  server.route("/steady", steady);
  EXPECT_TRUE(fetch(**client, get(server.url("/steady"))).outcome.ok());
}

// The engine's total limit bounds the wait for an answer but spares a body that keeps coming;
// a client with a plain total limit cuts it.
TEST(HttpClient, TotalLimitSparesABodyThatKeepsComing) {
  HttpTestServer server;
  Route steady;
  // 512 KiB at 256 KiB/s takes about 2 s, longer than the 1 s total limit set below.
  steady.size = 512 * 1024;
  steady.rate_limit_bps = 256 * 1024;
  server.route("/steady", steady);
  Route late;
  late.size = 10;
  late.head_delay = 30s;
  server.route("/late", late);

  // The same two requests run under a total limit that spares a flowing body and under one that
  // does not.
  for (const bool spares_body : {true, false}) {
    SCOPED_TRACE(spares_body ? "engine" : "plain total limit");
    HttpClientOptions options = HttpClientOptions::engine();
    options.total_timeout = 1s;
    options.total_timeout_spares_body = spares_body;
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client);

    auto body = fetch(**client, get(server.url("/steady")));
    if (spares_body) {
      EXPECT_TRUE(body.outcome.ok()) << (body.outcome.error ? body.outcome.error->full() : "");
      EXPECT_EQ(body.bytes, steady.size);
    } else {
      // The plain limit cuts the body partway, so the send ends as stream_failed with fewer bytes
      // than the route's size.
      EXPECT_EQ(body.outcome.end, HttpEnd::stream_failed);
      EXPECT_LT(body.bytes, steady.size);
    }

    // In both modes the total limit still ends a wait for a head delayed 30 s, well inside the 10
    // s bound. Only the sparing mode's message is checked.
    const auto start = std::chrono::steady_clock::now();
    auto waited = fetch(**client, get(server.url("/late")));
    EXPECT_EQ(waited.outcome.end, HttpEnd::send_failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (spares_body) {
      ASSERT_TRUE(waited.outcome.error);
      EXPECT_EQ(waited.outcome.error->outer(), "the server did not answer within 1 s");
    }
  }
}

TEST(HttpClient, DestroyingTheClientClosesItsIdleConnectionsAtOnce) {
  HttpTestServer server;
  server.serve("/f", 4096);
  auto client = engine_client();
  ASSERT_TRUE(fetch(*client, get(server.url("/f"))).outcome.ok());
  ASSERT_EQ(server.open_connections(), 1u);
  // Far below the 90 s idle time: the pool's reaper must not hold the client up.
  auto destroyed = std::async(std::launch::async, [&] { client.reset(); });
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 10s));
}

TEST(HttpClient, FetchHeadReturnsWithoutReadingTheBody) {
  HttpTestServer server;
  Route endless;
  // The route is 1ull << 40 bytes (1 TiB) with no length. fetch_head can only return promptly if
  // it stops after the head.
  endless.size = 1ull << 40;
  endless.omit_length = true;
  server.route("/endless", endless);
  auto client = engine_client();
  auto head = client->fetch_head(get(server.url("/endless")));
  ASSERT_TRUE(head.has_value()) << head.error().full();
  EXPECT_EQ(head->status, 200);
  // Without Content-Length the server falls back to another framing, and fetch_head still returns
  // the status.
  EXPECT_FALSE(head->header("Content-Length").has_value());
}

// libcurl ignores upper-case HTTP_PROXY; the client must not.
TEST(HttpClient, UpperCaseHttpProxyFromTheEnvironmentIsUsed) {
  HttpTestServer proxy;
  // The test server itself plays the proxy. It serves the absolute URL as a route, since a proxied
  // request carries the full URL as its target.
  proxy.serve("http://origin.test/file.bin", 500);
  test::ScopedEnvironment env;
  // Unsetting the lower-case variable leaves only HTTP_PROXY to select the proxy.
  env.set("http_proxy", std::nullopt);
  env.set("HTTP_PROXY", proxy.url(""));
  auto client = engine_client();
  // The host name is never resolved here. The request succeeds only if it goes to the proxy.
  auto r = fetch(*client, get("http://origin.test/file.bin"));

  ASSERT_TRUE(r.outcome.ok()) << (r.outcome.error ? r.outcome.error->full() : "");
  EXPECT_EQ(r.bytes, 500u);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://origin.test/file.bin");
}

}  // namespace
}  // namespace tvl::engine
