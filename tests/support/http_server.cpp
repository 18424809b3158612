/*
 * A loopback HTTP/1.1 server that lets tests script how each path answers. The constructor binds a
 * free port and starts accept_loop, which spawns one worker per connection running
 * serve_connection. A worker parses each request head, records the request and a per-path number
 * under mu_, copies the matching Route, and passes them to ServerSession::respond. respond picks
 * the status, headers and range, then streams generated content through write_body, with pacing,
 * cut-offs and stalls. stop() sets stopping_ and shuts down every socket, which wakes blocked
 * calls and sleep_until waits, and then joins all the threads.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>

#include "common/text.hpp"
#include "support/content.hpp"

namespace tvl::test {

namespace {

// Only spaces and tabs are stripped.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// send may accept only part of the data, so it loops. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE. EINTR is retried.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_all(int fd, std::string_view s) {
  return send_all(fd, s.data(), s.size());
}

// Empty text, trailing characters, a sign and values beyond 64 bits (from_chars reports out of
// range) all give nullopt. For example, "12a" gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Both bounds are inclusive.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

// One "bytes=" range against a resource of `total` bytes: nullopt when absent or malformed (the
// whole content is served), a range with first > last when unsatisfiable.
std::optional<ByteRange> parse_range(const std::optional<std::string>& header, std::uint64_t total) {
  if (!header) return std::nullopt;
  std::string_view v = trim(*header);
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  // Multi-range requests fall back to the whole content.
  if (v.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = v.substr(0, dash), last = v.substr(dash + 1);
  // A suffix range counts from the end. With total 1000, "bytes=-500" gives {500, 999} and
  // "bytes=-2000" is clamped to {0, 999}.
  if (first.empty()) {
    auto suffix = parse_u64(last);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || total == 0) return ByteRange{1, 0};
    return ByteRange{total - std::min(*suffix, total), total - 1};
  }
  auto f = parse_u64(first);
  if (!f) return std::nullopt;
  // An open or too-large end is clamped to the last byte. With total 1000, "bytes=100-" and
  // "bytes=100-5000" both give {100, 999}. An end below the start is treated as malformed.
  std::uint64_t l = total == 0 ? 0 : total - 1;
  if (!last.empty()) {
    auto parsed = parse_u64(last);
    if (!parsed || *parsed < *f) return std::nullopt;
    l = std::min(*parsed, l);
  }
  // A start at or past the end is unsatisfiable. With total 0, every start is.
  if (*f >= total) return ByteRange{1, 0};
  return ByteRange{*f, l};
}

}  // namespace

// Searches in the order received and returns the first match.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

// Loopback must never go through a proxy that the environment may name.
static void bypass_proxies_for_loopback() {
  const char* current = std::getenv("no_proxy");
  if (!current) current = std::getenv("NO_PROXY");
  std::string value = current ? current : "";
  if (value.find("127.0.0.1") == std::string::npos) {
    if (!value.empty()) value += ",";
    value += "127.0.0.1,localhost";
    ::setenv("no_proxy", value.c_str(), 1);
  }
}

HttpTestServer::HttpTestServer() {
  bypass_proxies_for_loopback();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts only after listen_fd_ and port_ are final, so it never sees them change.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  stop();
}

void HttpTestServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // A repeated call returns once the acceptor has been joined.
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    // Wakes the blocked accept() and every blocked recv()/send().
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    // A shutdown makes a worker's recv return 0 and its send fail. The notify wakes any
    // sleep_until, so stalls, pacing and head delays end at once.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  // The acceptor checks stopping_ under mu_ before adding a worker, so after this join no new
  // thread can enter workers_.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // The workers are joined outside mu_ because each one takes mu_ on its way out.
  for (auto& t : workers) t.join();
  // The listening socket is closed only after accept4 can no longer be using it.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void HttpTestServer::route(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  // Replaces any earlier route. Requests already answering keep the copy they took.
  routes_[path] = std::move(route);
}

void HttpTestServer::serve(const std::string& path, std::uint64_t size) {
  Route r;
  r.size = size;
  route(path, std::move(r));
}

std::string HttpTestServer::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

std::string HttpTestServer::localhost_url(std::string_view path_and_query) const {
  return "http://localhost:" + std::to_string(port_) + std::string(path_and_query);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> HttpTestServer::requests_for(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t HttpTestServer::connections_accepted() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void HttpTestServer::clear_requests() {
  std::lock_guard lock(mu_);
  // Only the record list is cleared. Per-path request numbers and the drop and stall counters keep
  // counting.
  requests_.clear();
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // It is woken by the notify that follows each recorded request, and it counts only requests
  // recorded since the last clear_requests.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t HttpTestServer::open_connections() const {
  std::lock_guard lock(mu_);
  return open_fds_.size();
}

bool HttpTestServer::wait_for_open_connections_at_most(std::size_t count,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // It is woken when a worker removes its socket from open_fds_.
  return cv_.wait_for(lock, timeout, [&] { return open_fds_.size() <= count; });
}

std::uint64_t HttpTestServer::seed_of(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(path);
  if (it != routes_.end() && it->second.seed) return *it->second.seed;
  return seed_for_path(path);
}

std::string HttpTestServer::expected_sha256(const std::string& path) const {
  std::uint64_t length = 0;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find(path);
    // The length is body_length when set, else size. An unknown path gives length 0.
    if (it != routes_.end()) length = it->second.body_length.value_or(it->second.size);
  }
  // The lock is released first because seed_of takes mu_ again, and std::mutex is not recursive.
  return content_sha256(seed_of(path), length);
}

bool HttpTestServer::sleep_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return stopping_; });
  return !stopping_;
}

void HttpTestServer::accept_loop() {
  for (;;) {
    // accept4 blocks without holding mu_. The lock is taken only once it returns.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      // A connection accepted during stop is closed and never served.
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // Other accept errors end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    // Connections are numbered from 1, in the order they are accepted.
    const std::size_t number = ++connections_;
    workers_.emplace_back([this, fd, number] { serve_connection(fd, number); });
  }
}

// One response on one connection; false when the connection is to be closed.
struct ServerSession {
  HttpTestServer& server;
  int fd;
  // A 64 KiB buffer is reused for every slice, so it also caps the slice size.
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  bool write_head(int status, std::string_view reason,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    head += "\r\n";
    return send_all(fd, head);
  }

  // Sends `length` bytes of content from `offset`; false when the connection was cut (on purpose
  // or by the peer).
  bool write_body(const Route& route, std::uint64_t seed, std::uint64_t offset, std::uint64_t length,
                  bool chunked, std::optional<std::uint64_t> drop_after,
                  std::optional<std::uint64_t> stall_after) {
    // Content for each slice is generated at offset + sent, so a ranged body carries the same
    // bytes as that stretch of the whole content.
    const auto started = std::chrono::steady_clock::now();
    std::size_t slice = buffer.size();
    // With a rate limit, a slice is bps/50 bytes, about 50 slices a second, clamped to between 1
    // byte and the buffer size. For example, 100000 bps gives 2000-byte slices.
    if (route.rate_limit_bps > 0)
      slice =
          static_cast<std::size_t>(std::clamp<std::uint64_t>(route.rate_limit_bps / 50, 1, buffer.size()));
    std::uint64_t sent = 0;
    while (sent < length) {
      std::uint64_t n = std::min<std::uint64_t>(slice, length - sent);
      bool drop_now = false;
      // The slice is cut to end exactly at drop_after. For example, with drop_after 5000 and 64
      // KiB slices, 5000 bytes go out and the connection is then closed.
      if (drop_after && sent + n >= *drop_after) {
        n = *drop_after - sent;
        drop_now = true;
      }
      bool stall_now = false;
      if (stall_after && sent + n >= *stall_after) {
        n = *stall_after - sent;
        stall_now = true;
      }
      fill_content(seed, offset + sent, std::span<char>(buffer.data(), static_cast<std::size_t>(n)));
      if (n > 0) {
        if (chunked) {
          // The chunk size is written in hex. For example, 4096 bytes gives "1000\r\n".
          char size_line[32];
          const int len =
              std::snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(n));
          if (!send_all(fd, size_line, static_cast<std::size_t>(len))) return false;
        }
        if (!send_all(fd, buffer.data(), static_cast<std::size_t>(n))) return false;
        if (chunked && !send_all(fd, "\r\n")) return false;
      }
      sent += n;
      if (drop_now) return false;
      if (stall_now) {
        (void)server.sleep_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
        return false;
      }
      if (route.rate_limit_bps > 0) {
        // Pacing is measured from the start, not from the last slice. For example, 2000 bytes at
        // 100000 bps are due 20 ms after the start.
        const auto due =
            started + std::chrono::nanoseconds(static_cast<std::int64_t>(
                          static_cast<double>(sent) * 1e9 / static_cast<double>(route.rate_limit_bps)));
        if (!server.sleep_until(due)) return false;
      }
    }
    // A zero-size chunk and an empty trailer end the chunked body.
    if (chunked && !send_all(fd, "0\r\n\r\n")) return false;
    return true;
  }

  bool respond_plain(int status, std::string_view reason, std::string_view body, bool head_only,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Content-Type and Content-Length follow the caller's headers.
    headers.emplace_back("Content-Type", "text/plain");
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (!write_head(status, reason, headers)) return false;
    return head_only || send_all(fd, body);
  }

  // The checks run in a fixed order: method, unknown path, dropped HEAD, delay, scripted status,
  // redirects, HEAD refusal, and then content. A false return closes the connection.
  bool respond(const RecordedRequest& req, const std::optional<Route>& found, std::size_t number) {
    const bool is_head = req.method == "HEAD";
    if (req.method != "GET" && !is_head)
      return respond_plain(501, "Not Implemented", "not implemented", false);
    if (!found) return respond_plain(404, "Not Found", "not found", is_head);
    const Route& route = *found;
    if (is_head && route.head_dropped) return false;

    if (route.head_delay.count() > 0 &&
        !server.sleep_until(std::chrono::steady_clock::now() + route.head_delay))
      return false;

    int scripted = 0;
    // status_from is a std::map, which iterates in ascending key order, so the last key not above
    // the number wins. With {{3, 403}, {5, 0}}, requests 3 and 4 get 403 and normal service
    // resumes from request 5.
    for (const auto& [from, status] : route.status_from)
      if (from <= number) scripted = status;
    if (scripted != 0) return respond_plain(scripted, "Scripted", "scripted status", is_head);

    if (route.redirect_to)
      return respond_plain(route.redirect_status, "Redirect", "", is_head,
                           {{"Location", *route.redirect_to}});
    // A range starting at byte 0 is served here. An unsatisfiable range has first 1, so it is
    // redirected too.
    if (route.redirect_ranges_to && !is_head)
      if (auto range = parse_range(req.header("Range"), route.size); range && range->first > 0)
        return respond_plain(302, "Found", "", false, {{"Location", *route.redirect_ranges_to}});
    if (is_head && !route.head_allowed)
      return respond_plain(405, "Method Not Allowed", "", true, {{"Allow", "GET"}});

    std::uint64_t seed = route.seed.value_or(seed_for_path(req.path));
    std::optional<std::string> etag = route.etag, last_modified = route.last_modified;
    // From request number from_request on, the replacement's seed and validators apply to HEAD and
    // GET alike.
    if (route.replaced && number >= route.replaced->from_request) {
      seed = route.replaced->seed;
      etag = route.replaced->etag;
      last_modified = route.replaced->last_modified;
    }
    // A range is served only of the version If-Range names (an entity tag, else a date).
    bool same_version = true;
    // An entity tag must match exactly and must not be weak. A date must equal the Last-Modified
    // text exactly. A mismatch skips the range handling below, so the answer is 200 with the whole
    // content.
    if (auto if_range = req.header("If-Range"); if_range && !route.if_range_ignored) {
      if (if_range->starts_with('"') || if_range->starts_with("W/"))
        same_version = etag && *etag == *if_range && !etag->starts_with("W/");
      else
        same_version = last_modified && *last_modified == *if_range;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (etag && (is_head || !route.validators_on_head_only)) headers.emplace_back("ETag", *etag);
    if (last_modified && (is_head || !route.validators_on_head_only))
      headers.emplace_back("Last-Modified", *last_modified);
    if (route.accept_ranges) headers.emplace_back("Accept-Ranges", *route.accept_ranges);
    if (route.content_type) headers.emplace_back("Content-Type", *route.content_type);
    if (route.content_disposition) headers.emplace_back("Content-Disposition", *route.content_disposition);
    for (const auto& h : route.extra_headers) headers.push_back(h);

    int status = 200;
    std::string_view reason = "OK";
    std::uint64_t offset = 0;
    std::uint64_t length = route.body_length.value_or(route.size);
    if (route.ranges != RangeMode::ignored && same_version) {
      // The range is parsed against size, not body_length.
      if (auto range = parse_range(req.header("Range"), route.size)) {
        const std::string total =
            route.content_range_total.value_or(route.unknown_total ? "*" : std::to_string(route.size));
        if (range->first > range->last) {
          headers.emplace_back("Content-Range", "bytes */" + total);
          return respond_plain(416, "Range Not Satisfiable", "", is_head, headers);
        }
        // For a request of 100-199, from_zero serves 0-99 and says 0-99. With size 1000, to_end
        // serves and states 100-999.
        if (route.ranges == RangeMode::from_zero) {
          range->last -= range->first;
          range->first = 0;
        } else if (route.ranges == RangeMode::to_end) {
          range->last = route.size - 1;
        }
        status = 206;
        reason = "Partial Content";
        offset = range->first;
        // range_excess adds bytes beyond the stated range. For example, 100-199 with excess 10
        // sends 110 bytes under Content-Range 100-199. whole_file sends all size bytes from 0 but
        // still states the asked range.
        length = range->last - range->first + 1 + route.range_excess;
        if (route.ranges == RangeMode::whole_file) {
          offset = 0;
          length = route.size;
        }
        if (route.ranges != RangeMode::no_content_range)
          headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                    std::to_string(range->last) + "/" + total);
      }
    }
    if (!route.omit_length) {
      // head_length replaces the length only on a 200 HEAD. A 206 HEAD reports the range length.
      const std::uint64_t told = is_head && status == 200 ? route.head_length.value_or(length) : length;
      headers.emplace_back("Content-Length", std::to_string(told));
    } else if (!is_head) {
      headers.emplace_back("Transfer-Encoding", "chunked");
    } else if (route.head_length) {
      headers.emplace_back("Content-Length", std::to_string(*route.head_length));
    }
    if (!write_head(status, reason, headers)) return false;
    if (is_head) return true;

    std::optional<std::uint64_t> drop, stall;
    if (route.drop_after) {
      std::lock_guard lock(server.mu_);
      // These counters count, per path, the GETs that reach the body, and nothing resets them.
      // With drop_requests 2, the first two such GETs are cut and the third is sent whole. They
      // are kept under mu_ because workers run at once.
      if (++server.body_responses_[req.path] <= route.drop_requests) drop = route.drop_after;
    }
    if (route.stall_after) {
      std::lock_guard lock(server.mu_);
      if (++server.stalled_responses_[req.path] <= route.stall_requests) stall = route.stall_after;
    }
    // The body is chunked exactly when omit_length is set.
    return write_body(route, seed, offset, length, route.omit_length, drop, stall);
  }
};

void HttpTestServer::serve_connection(int fd, std::size_t connection_number) {
  ServerSession session{*this, fd};
  std::string pending;
  char chunk[16 * 1024];
  for (;;) {
    std::size_t end;
    // Bytes past one head stay in pending, so a pipelined request is parsed next without another
    // recv.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      // A head over 256 KiB, a closed peer or a recv error ends the connection.
      if (pending.size() > 256 * 1024) goto done;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      pending.append(chunk, static_cast<std::size_t>(n));
    }
    {
      std::string_view head(pending.data(), end);
      RecordedRequest req;
      req.connection = connection_number;
      const auto line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      const auto sp1 = line.find(' ');
      // For "GET /a?x=1 HTTP/1.1", the method is GET, the target is "/a?x=1" and the path is "/a".
      const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) goto done;
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      req.path = req.target.substr(0, req.target.find('?'));
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string_view::npos) next = head.size();
        std::string_view h = head.substr(pos, next - pos);
        const auto colon = h.find(':');
        // Header lines without a colon are skipped.
        if (colon != std::string_view::npos)
          req.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                                   std::string(trim(h.substr(colon + 1))));
        pos = next + 2;
      }
      // Removes the head together with the blank line's four bytes.
      pending.erase(0, end + 4);
      // Request bodies are not expected; skip one if announced.
      if (auto cl = req.header("Content-Length")) {
        // A Content-Length that does not parse counts as 0 bytes.
        auto n = parse_u64(*cl).value_or(0);
        while (pending.size() < n) {
          const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
          if (got <= 0) goto done;
          pending.append(chunk, static_cast<std::size_t>(got));
        }
        pending.erase(0, n);
      }

      std::optional<Route> found;
      std::size_t number = 0;
      {
        std::lock_guard lock(mu_);
        // The number is assigned under the lock, so concurrent requests on one path get distinct,
        // consecutive numbers. The route is copied, and the request is recorded before the answer,
        // so a waiter can return before the response is sent.
        number = ++request_numbers_[req.path];
        req.number = number;
        if (auto it = routes_.find(req.path); it != routes_.end()) found = it->second;
        requests_.push_back(req);
        cv_.notify_all();
      }
      // The response is written outside mu_ because it may sleep. A "Connection: close" request is
      // closed only after it has been answered.
      const bool keep = session.respond(req, found, number);
      auto connection = req.header("Connection");
      if (!keep || (connection && text::ascii_iequals(*connection, "close"))) goto done;
    }
  }
done : {
  std::lock_guard lock(mu_);
  // The socket is removed from open_fds_ under the lock and before close, so stop() never shuts
  // down a descriptor number that has been closed and reused.
  std::erase(open_fds_, fd);
  cv_.notify_all();
}
  ::close(fd);
}

}  // namespace tvl::test
