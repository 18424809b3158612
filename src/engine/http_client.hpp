#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "engine/signal.hpp"

namespace tvl::engine {

enum class HttpMethod { get, head };

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

// First value of a header, names compared ASCII case-insensitively.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name);

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  std::vector<HttpHeader> headers;
  // Replaces the client's total time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // A change of this subscription interrupts the request at once (and is taken by it).
  Signal::Subscription* stop = nullptr;

  // Sets a header, replacing every earlier one of the same name.
  void set_header(std::string name, std::string value);
};

// The standard reason phrase of a status code, if it has one.
std::optional<std::string_view> reason_phrase(int code);
// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(int code);

// The head of the final response, after redirects.
struct ResponseHead {
  int status = 0;
  std::string reason;  // the standard phrase, or "<unknown status code>"
  std::vector<HttpHeader> headers;
  std::string final_url;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  std::string status_text() const { return std::to_string(status) + " " + reason; }
};

// How a request ended.
enum class HttpEnd {
  completed,      // the whole response was read
  send_failed,    // no response head: connection, TLS, redirect limit, time or stall limit, invalid request
  interrupted,    // the stop subscription changed first
  head_rejected,  // the head handler refused the response
  stream_failed,  // the body broke off, or the time or stall limit ran out while reading it
  body_aborted,   // the body handler asked to stop
};

struct HttpOutcome {
  HttpEnd end = HttpEnd::completed;
  // Whether the head handler was called (so a body may have been partly delivered).
  bool head_received = false;
  // The client's error for send_failed and stream_failed, the handler's for head_rejected.
  std::optional<Error> error;

  bool ok() const { return end == HttpEnd::completed; }
};

// Called once with the final response head; an error aborts the request.
using HeadHandler = std::function<Status(const ResponseHead&)>;
// Called for every body chunk as it arrives; false aborts the request. The span is valid only
// during the call.
using BodyHandler = std::function<bool(std::span<const char>)>;

enum class HttpVersionPolicy { http1_only, http2_over_tls };

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  // Pooled connections unused for this long are closed, whether or not another request comes.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  bool tcp_keepalive = true;
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{15};
  // From sending until the body has been read; zero for no limit.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(1800)};
  // The total limit ends only the wait for the response head: a body that keeps coming is let
  // run, and the stall limit ends it once it falls silent. Only with a stall limit, and not for a
  // request that sets a limit of its own.
  bool total_timeout_spares_body = false;
  // A request that receives no byte for this long (waiting for its head or in its body) ends as a
  // network failure; zero for no limit.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  long max_redirects = 10;
  // Redirects are followed only to https addresses; one to http ends the request before it is sent.
  bool https_redirects_only = false;
  bool proxies_from_env = true;
  HttpVersionPolicy version = HttpVersionPolicy::http2_over_tls;
  // Receive buffer; large buffers mean fewer, bigger chunks on fast links.
  std::size_t buffer_size = 512 * 1024;
  // Sent with every request that sets none itself; none by default.
  std::optional<std::string> user_agent;
  // Idle connections kept for reuse, over all hosts.
  std::size_t max_idle_connections = 64;
  // A PEM file of certificates trusted in place of the system's roots; tests use it for their own
  // loopback server. Never set by the shipped program.
  std::optional<std::string> ca_file;

  // The download engine's client.
  // A download that is still receiving is never cut: without ranges its retry would start over.
  static HttpClientOptions engine() {
    HttpClientOptions o;
    o.total_timeout_spares_body = true;
    return o;
  }
};

// HTTP/1.1 and HTTP/2 over libcurl. Each request runs on the calling thread; requests from many
// threads may run at once and share the client's connections, DNS cache and TLS sessions.
// Only http and https are spoken, also on redirects; no cookies are stored.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and streams the response through the handlers; nothing of the body is kept.
  HttpOutcome send(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body);

  // Sends the request and returns the final head without reading the body.
  Result<ResponseHead> fetch_head(const HttpRequest& request);

  const HttpClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvl::engine
