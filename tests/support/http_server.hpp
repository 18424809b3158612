#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tvl::test {

enum class RangeMode {
  honoured,  // a single "bytes=" range gets 206 with Content-Range
  ignored,   // every GET gets 200 with the whole content
  // Servers that lie about ranges, each answering a ranged GET with 206:
  from_zero,         // the asked length, but from byte 0, and a Content-Range that says so
  to_end,            // from the asked start to the end of the content, whatever end was asked
  no_content_range,  // the asked bytes, without a Content-Range header
  whole_file,        // the whole content from byte 0, under a Content-Range naming the asked range
};

// The file on a path replaced by another of the same size.
struct Replacement {
  std::size_t from_request = 1;  // per path, HEAD and GET alike, from 1
  std::uint64_t seed = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// How the server answers one path. Content is generated (see content.hpp) from `seed`.
struct Route {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> seed;  // default: seed_for_path(path)

  bool head_allowed = true;   // false: HEAD gets 405 Method Not Allowed
  bool head_dropped = false;  // HEAD gets no answer: the connection is closed
  RangeMode ranges = RangeMode::honoured;
  std::optional<std::string> accept_ranges = "bytes";  // absent: no Accept-Ranges header
  std::optional<std::string> content_type = "application/octet-stream";
  std::optional<std::string> content_disposition;
  bool omit_length = false;    // no Content-Length; GET bodies are sent chunked
  bool unknown_total = false;  // Content-Range ends in "/*"
  // Content-Length of HEAD answers when it differs from `size` (sent also with `omit_length`)
  std::optional<std::uint64_t> head_length;
  std::optional<std::uint64_t>
      body_length;  // bytes a GET of the whole content really serves (default `size`)
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // Bytes a 206 answer sends (and counts in Content-Length) beyond the range it announces.
  std::uint64_t range_excess = 0;
  // What a Content-Range says after the slash in place of the size.
  std::optional<std::string> content_range_total;

  // Validators sent with every answer. A ranged GET whose If-Range names another version gets
  // the whole content with 200, unless `if_range_ignored`.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool if_range_ignored = false;
  // The validators go out on HEAD answers only; If-Range is still judged by them.
  bool validators_on_head_only = false;
  // From a request number on, the path serves another file (and its validators).
  std::optional<Replacement> replaced;
  // Ranged GETs that do not start at byte 0 are redirected (302) there, to another server, say.
  std::optional<std::string> redirect_ranges_to;

  // A redirect answer (with Location) to every request.
  std::optional<std::string> redirect_to;
  int redirect_status = 302;

  // Status by request number on this path (1-based, HEAD and GET alike): the entry with the
  // greatest key not above the number applies from that request on; 0 means "serve normally".
  // {{3, 403}} answers 403 from the third request on.
  std::map<std::size_t, int> status_from;

  std::chrono::milliseconds head_delay{0};  // before the response head is written
  std::uint64_t rate_limit_bps = 0;         // per connection; 0: unlimited

  // After this many body bytes of a GET the server sends nothing more until it stops, for the
  // first `stall_requests` GETs that send a body.
  std::optional<std::uint64_t> stall_after;
  std::size_t stall_requests = std::numeric_limits<std::size_t>::max();

  // The connection is dropped after this many body bytes, for the first `drop_requests` GETs
  // that send a body.
  std::optional<std::uint64_t> drop_after;
  std::size_t drop_requests = std::numeric_limits<std::size_t>::max();
};

struct RecordedRequest {
  std::size_t number = 0;      // per path, from 1
  std::size_t connection = 0;  // accepted connection, from 1
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of a header (names compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
};

// An HTTP/1.1 server on 127.0.0.1 for tests: any free port, its own threads, keep-alive
// connections, and every request recorded. Unknown paths get 404.
class HttpTestServer {
 public:
  HttpTestServer();  // starts listening; throws when it cannot
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  void route(const std::string& path, Route route);
  // The route with size `size` and everything else at its default.
  void serve(const std::string& path, std::uint64_t size);

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path_and_query) const;            // http://127.0.0.1:port...
  std::string localhost_url(std::string_view path_and_query) const;  // http://localhost:port...

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  std::size_t connections_accepted() const;
  void clear_requests();
  // Waits until at least `count` requests have arrived in all.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted and not yet closed by either side.
  std::size_t open_connections() const;
  // Waits until at most `count` connections are open.
  bool wait_for_open_connections_at_most(std::size_t count, std::chrono::milliseconds timeout) const;

  // Digest of what a GET of the whole content on `path` serves.
  std::string expected_sha256(const std::string& path) const;
  std::uint64_t seed_of(const std::string& path) const;

  // Stops accepting, cuts every connection and joins every thread. Called by the destructor.
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void serve_connection(int fd, std::size_t connection_number);
  // Sleeps until the deadline or stop(); false when stopped.
  bool sleep_until(std::chrono::steady_clock::time_point deadline) const;

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::size_t> request_numbers_;
  std::map<std::string, std::size_t> body_responses_;
  std::map<std::string, std::size_t> stalled_responses_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;

  friend struct ServerSession;
};

}  // namespace tvl::test
