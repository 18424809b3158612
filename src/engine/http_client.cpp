/*
 * Sends HTTP and HTTPS requests through libcurl, handing the final response head and each body
 * chunk to caller callbacks. Every request takes a lane (an easy handle with its own multi handle
 * and connection cache) from a pool keyed by origin, configures it, and drives it in a poll loop
 * that watches for a raised stop, the stall limit and a limit on the response head; the lane then
 * goes back to the pool, where a reaper thread closes lanes left idle too long. The header
 * callback rebuilds the head of the final response only, skipping informational answers and
 * followed redirects. DNS and TLS session data are shared across lanes through one curl share
 * guarded by a mutex per data kind, and classify turns the loop's result, the callbacks' flags and
 * curl's code into one HttpEnd.
 */
#include "engine/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.hpp"

namespace tvl::engine {

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the string's terminating NUL when c is 0, so that byte is excluded
  // explicitly; the set is the punctuation allowed in an HTTP token.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// A line break in a value would start a new header (or a new request); a NUL would cut it short.
Status validate_header(const HttpHeader& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) { return is_token_char(c); }))
    return fail("invalid HTTP header name: " + h.name);
  if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return fail("invalid value for HTTP header " + h.name);
  return {};
}

// "scheme://authority" in lower case: the key under which idle connections are pooled.
std::string origin_key(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string();
  const auto end = url.find_first_of("/?#", sep + 3);
  return text::ascii_lower(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

bool has_http_scheme(std::string_view url) {
  return url.size() >= 7 && text::ascii_iequals(url.substr(0, 7), "http://");
}

void ensure_curl_global_init() {
  // A function-local static runs curl_global_init once, even when several threads create clients
  // at the same time.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  // Returns the first header whose name matches without regard to ASCII case; later duplicates are
  // not seen.
  for (const auto& h : headers)
    if (text::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

void HttpRequest::set_header(std::string name, std::string value) {
  // Every header of that name is removed first, so the request carries exactly one value for it.
  std::erase_if(headers, [&](const HttpHeader& h) { return text::ascii_iequals(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

// Codes not listed give nullopt; status_text and the header callback print "<unknown status code>"
// for them.
std::optional<std::string_view> reason_phrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

std::string status_text(int code) {
  return std::to_string(code) + " " + std::string(reason_phrase(code).value_or("<unknown status code>"));
}

namespace {

// One easy handle with the private multi handle that drives it. The multi handle's connection
// cache holds the connections of this lane between requests.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  std::chrono::steady_clock::time_point last_used;

  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

// State of one transfer, seen by the curl callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const HeadHandler* on_head = nullptr;
  const BodyHandler* on_body = nullptr;
  bool read_body = true;
  bool head_only_method = false;
  bool follow_redirects = true;

  ResponseHead head;  // built line by line for the current response
  // Bytes of header lines and body seen so far: the stall limit watches it move.
  std::uint64_t received = 0;
  bool head_delivered = false;
  bool stopped_after_head = false;
  bool body_aborted = false;
  std::optional<Error> head_error;
};

bool is_followed_redirect(const Transfer& t, long code) {
  // A 3xx counts as passed over only when redirects are on and it names a non-empty Location; any
  // other 3xx is taken as the final answer.
  if (!t.follow_redirects || code < 300 || code > 399) return false;
  auto location = find_header(t.head.headers, "Location");
  return location && !location->empty();
}

std::size_t on_header_line(char* buffer, std::size_t size, std::size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  t.received += n;
  // Lines after the final head are trailers: they count toward the stall clock but are not parsed.
  if (t.head_delivered) return n;  // trailers
  std::string_view line(buffer, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // Each status line starts a new response (an informational answer or a redirect hop), so headers
  // gathered for the previous one are dropped.
  if (line.starts_with("HTTP/")) {
    t.head.headers.clear();
    return n;
  }
  if (!line.empty()) {
    // A line starting with a blank or tab continues the previous header's value and is joined to
    // it with one space.
    if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
      auto& last = t.head.headers.back().value;
      last += ' ';
      last += text::trim_blanks(line);
      return n;
    }
    const auto colon = line.find(':');
    // Lines without a colon are skipped, not treated as errors.
    if (colon == std::string_view::npos) return n;
    t.head.headers.push_back({std::string(text::trim_blanks(line.substr(0, colon))),
                              std::string(text::trim_blanks(line.substr(colon + 1)))});
    return n;
  }

  // End of one response's head: informational answers and redirects that curl follows are not final.
  long code = 0;
  // An empty line ends a head; its status code decides whether this head is the final one.
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  // E.g. a 100 Continue or a followed 302 clears its headers here and waits for the next head.
  if (code < 200 || is_followed_redirect(t, code)) {
    t.head.headers.clear();
    return n;
  }
  t.head.status = static_cast<int>(code);
  t.head.reason = std::string(reason_phrase(t.head.status).value_or("<unknown status code>"));
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  t.head.final_url = effective ? effective : "";
  t.head_delivered = true;
  if (t.on_head && *t.on_head) {
    Status st = (*t.on_head)(t.head);
    if (!st) {
      t.head_error = std::move(st.error());
      // Returning fewer bytes than given makes curl abort the transfer; head_error lets classify
      // report head_rejected instead of curl's write error.
      return 0;
    }
  }
  // fetch_head wants only the head: a GET is cut off here and classify reports it completed, while
  // a HEAD request has no body and runs to its end.
  if (!t.read_body && !t.head_only_method) {
    t.stopped_after_head = true;
    return 0;
  }
  return n;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  t.received += n;
  // Body bytes before the final head, or on a transfer that reads no body, end the transfer
  // through the zero return.
  if (!t.head_delivered || !t.read_body) return 0;
  // A handler returning false stops the transfer; body_aborted marks the stop as the caller's own.
  if (t.on_body && *t.on_body && !(*t.on_body)(std::span<const char>(data, n))) {
    t.body_aborted = true;
    return 0;
  }
  return n;
}

// Only a stop raise needs to end a poll early, and its hook wakes the poll itself.
constexpr int POLL_CAP_MS = 5000;

std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // Whole seconds print in seconds: 30000 gives "30 s", 1500 gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string stall_message(std::chrono::milliseconds limit) {
  return "the server sent nothing for " + duration_text(limit);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's headers as curl sends them, each checked first.
Result<HeaderList> header_list(const std::vector<HttpHeader>& headers) {
  HeaderList list;
  for (const auto& h : headers) {
    TVL_TRY(validate_header(h));
    // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return fail("out of memory building HTTP headers");
    // curl_slist_append returns the head of the list, which is the same pointer once the list is
    // non-empty; releasing first keeps reset from freeing the list it is being handed back.
    list.release();
    list.reset(grown);
  }
  return list;
}

// How the poll loop of a transfer ended, before curl's own result is looked at.
struct PollEnd {
  bool interrupted = false;
  bool stalled = false;
  bool head_timed_out = false;
  std::optional<Error> multi_error;
};

HttpOutcome send_failed(Error e) {
  HttpOutcome out;
  out.end = HttpEnd::send_failed;
  out.error = std::move(e);
  return out;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind, indexed by the kind that lock_share and unlock_share
  // receive.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  // libcurl ignores upper-case HTTP_PROXY on purpose: a CGI server puts the request's "Proxy"
  // header there ("httpoxy"). Proxies must come from the environment in both spellings, so the
  // client passes it on itself, except when running as a CGI script.
  std::optional<std::string> http_proxy_upper;

  std::mutex pool_mu;
  // Lanes not in use, guarded by pool_mu; their order changes when expired lanes are partitioned
  // out.
  std::vector<std::unique_ptr<Lane>> idle;
  // Wakes the reaper when a lane comes back to the pool or the client goes.
  std::condition_variable pool_changed;
  bool closing = false;
  std::thread reaper;

  // The reaper is stopped and joined before the lanes and the share go, and the idle lanes are
  // destroyed before the share their easy handles were set to use.
  ~Impl() {
    if (reaper.joinable()) {
      {
        std::lock_guard lock(pool_mu);
        closing = true;
      }
      pool_changed.notify_all();
      reaper.join();
    }
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  // Closes idle lanes once their time is up, also when no request comes to look at the pool.
  void reap_idle() {
    std::unique_lock lock(pool_mu);
    while (!closing) {
      if (idle.empty()) {
        pool_changed.wait(lock);
        continue;
      }
      // Scans for the earliest last_used and sleeps until that lane would expire, unless a lane's
      // return or closing wakes it first.
      auto oldest = idle.front()->last_used;
      for (const auto& lane : idle) oldest = std::min(oldest, lane->last_used);
      // With a predicate, wait_until returns its value: true only when closing, which ends the
      // loop.
      if (pool_changed.wait_until(lock, oldest + options.idle_timeout, [&] { return closing; })) break;
      auto expired = take_expired_locked(std::chrono::steady_clock::now());
      lock.unlock();
      // Expired lanes are destroyed with the lock released, so curl cleanup does not hold up
      // requests taking lanes.
      expired.clear();
      lock.lock();
    }
  }

  // curl calls these around its use of the shared DNS and session data; the access kind is
  // ignored, so every use takes the lock exclusively.
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // Closes lanes idle for longer than the idle limit; the caller destroys what it gets back.
  std::vector<std::unique_ptr<Lane>> take_expired_locked(std::chrono::steady_clock::time_point now) {
    std::vector<std::unique_ptr<Lane>> expired;
    // partition moves lanes still within the idle limit to the front; the rest are moved out. E.g.
    // with a 60 s limit, a lane last used 61 s ago goes.
    auto keep = std::partition(idle.begin(), idle.end(), [&](const auto& lane) {
      return now - lane->last_used < options.idle_timeout;
    });
    std::move(keep, idle.end(), std::back_inserter(expired));
    idle.erase(keep, idle.end());
    return expired;
  }

  Result<std::unique_ptr<Lane>> acquire(const std::string& key) {
    std::unique_ptr<Lane> lane;
    std::vector<std::unique_ptr<Lane>> expired;
    {
      std::lock_guard lock(pool_mu);
      expired = take_expired_locked(std::chrono::steady_clock::now());
      // The most recently used lane of the same origin holds the freshest connection.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          lane = std::move(*it);
          // std::next(it).base() is the forward iterator to the element `it` points at; the slot
          // left empty by the move is erased.
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    // Expired lanes are destroyed after the lock is released.
    expired.clear();
    if (lane) return lane;
    lane = std::make_unique<Lane>();
    lane->multi = curl_multi_init();
    lane->easy = curl_easy_init();
    // A half-made lane is freed by its destructor when this return drops it.
    if (!lane->multi || !lane->easy) return fail("could not create an HTTP transfer");
    // One transfer at a time per lane; a few cached connections cover a redirect chain.
    curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, 4L);
    lane->key = key;
    return lane;
  }

  void release(std::unique_ptr<Lane> lane) {
    lane->last_used = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Lane>> dropped;
    {
      std::lock_guard lock(pool_mu);
      dropped = take_expired_locked(lane->last_used);
      idle.push_back(std::move(lane));
      // Past max_idle_connections, lanes are dropped from the front of the list; `dropped` is
      // destroyed at return, outside the lock.
      while (idle.size() > options.max_idle_connections) {
        dropped.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
      }
    }
    // Wakes the reaper so that it recomputes when the next lane expires.
    pool_changed.notify_one();
  }

  // Whether the total limit is kept here, for the response head only, in place of curl's.
  bool head_only_limit(const HttpRequest& request) const {
    // Requires a stall limit because drive checks the head deadline only inside its stall branch;
    // with both set, a body that keeps moving is not cut off by total_timeout.
    return options.total_timeout_spares_body && !request.timeout && options.total_timeout.count() > 0 &&
           options.stall_timeout.count() > 0;
  }

  void configure(CURL* easy, const HttpRequest& request, curl_slist* headers, Transfer& transfer,
                 char* errbuf) {
    // Clears the options of the lane's previous request, so the share has to be set again after
    // it.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    if (request.method == HttpMethod::head)
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     options.https_redirects_only ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // When head_only_limit holds, curl gets no total limit (0) and drive enforces total_timeout
    // until the head arrives.
    const auto total = head_only_limit(request) ? std::chrono::milliseconds(0)
                                                : request.timeout.value_or(options.total_timeout);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    // curl's connection age limit is in whole seconds, rounded up and at least 1: an idle limit of
    // 1500 ms gives 2.
    const auto max_age =
        std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(options.idle_timeout).count());
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, max_age);
    if (options.tcp_keepalive) {
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepalive_idle.count()));
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepalive_interval.count()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     options.version == HttpVersionPolicy::http1_only
                         ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                         : static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options.buffer_size));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty proxy string stops curl from using any proxy, including ones named in the
    // environment; otherwise the upper-case proxy is set only for plain http URLs and when create
    // found it usable.
    if (!options.proxies_from_env)
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
    else if (http_proxy_upper && has_http_scheme(request.url))
      curl_easy_setopt(easy, CURLOPT_PROXY, http_proxy_upper->c_str());
    if (options.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  }

  HttpOutcome run(const HttpRequest& request, const HeadHandler* on_head, const BodyHandler* on_body,
                  bool read_body) {
    auto headers = header_list(request.headers);
    if (!headers) return send_failed(std::move(headers.error()));
    // Lanes are pooled by origin, so a reused lane's cached connections point at the same scheme,
    // host and port.
    auto acquired = acquire(origin_key(request.url));
    if (!acquired) return send_failed(std::move(acquired.error()));
    std::unique_ptr<Lane> lane = std::move(*acquired);

    Transfer transfer;
    transfer.easy = lane->easy;
    transfer.on_head = on_head;
    transfer.on_body = on_body;
    transfer.read_body = read_body;
    transfer.head_only_method = request.method == HttpMethod::head;
    transfer.follow_redirects = options.max_redirects > 0;
    // errbuf, the header list and transfer live in this frame; finish clears curl's pointers to
    // them before the lane goes back to the pool.
    char errbuf[CURL_ERROR_SIZE] = {0};
    configure(lane->easy, request, headers->get(), transfer, errbuf);

    if (CURLMcode mc = curl_multi_add_handle(lane->multi, lane->easy); mc != CURLM_OK) {
      curl_easy_reset(lane->easy);
      return send_failed(Error(curl_multi_strerror(mc)));
    }
    // finish runs before release, so no other request can take the lane while it still holds this
    // transfer.
    PollEnd poll = drive(*lane, request, transfer);
    const std::optional<CURLcode> result = finish(*lane);
    release(std::move(lane));
    // curl's detailed error text is preferred; without it, the text for its result code is used.
    const std::string curl_message =
        errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result.value_or(CURLE_OK)));
    return classify(std::move(poll), transfer, result, curl_message);
  }

  // Runs the transfer until curl is done with it, a stop is raised, the stall limit or the limit
  // for the response head runs out, or the multi handle fails.
  PollEnd drive(Lane& lane, const HttpRequest& request, const Transfer& transfer) const {
    PollEnd end;
    const auto stall_limit = options.stall_timeout;
    auto last_byte_at = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> head_deadline;
    // The head deadline is counted from the start of the request, not from the last byte.
    if (head_only_limit(request)) head_deadline = last_byte_at + options.total_timeout;
    std::uint64_t received_seen = 0;
    std::optional<Signal::Subscription::HookGuard> hook;
    // The hook wakes curl_multi_poll when the stop is raised, so a stop does not wait out the
    // poll.
    if (request.stop) {
      CURLM* multi = lane.multi;
      hook.emplace(request.stop->add_wake_hook([multi] { curl_multi_wakeup(multi); }));
    }
    for (;;) {
      // A raise after this check wakes the poll below through the hook.
      if (request.stop && request.stop->has_changed()) {
        request.stop->mark_seen();
        end.interrupted = true;
        return end;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(lane.multi, &running); mc != CURLM_OK) {
        end.multi_error.emplace(curl_multi_strerror(mc));
        return end;
      }
      // No transfer is running: curl is done, and finish reads its result.
      if (running == 0) return end;
      int poll_ms = POLL_CAP_MS;
      if (stall_limit.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        // Any new byte of header or body restarts the stall clock.
        if (transfer.received != received_seen) {
          received_seen = transfer.received;
          last_byte_at = now;
        } else if (now - last_byte_at >= stall_limit) {
          end.stalled = true;
          return end;
        }
        auto until = last_byte_at + stall_limit;
        if (head_deadline && !transfer.head_delivered) {
          if (now >= *head_deadline) {
            end.head_timed_out = true;
            return end;
          }
          until = std::min(until, *head_deadline);
        }
        // E.g. a 30 s stall limit with the last byte 29.2 s ago leaves 800 ms, so the poll waits
        // 800 ms; the wait stays between 1 ms and POLL_CAP_MS.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        poll_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, POLL_CAP_MS));
      }
      if (CURLMcode mc = curl_multi_poll(lane.multi, nullptr, 0, poll_ms, nullptr); mc != CURLM_OK) {
        end.multi_error.emplace(curl_multi_strerror(mc));
        return end;
      }
    }
  }

  // Takes the transfer off the lane, so that the lane can go back to the pool: curl's result when
  // it finished the transfer.
  static std::optional<CURLcode> finish(Lane& lane) {
    std::optional<CURLcode> result;
    int queued = 0;
    // Drains every queued message; only the DONE message for this lane's handle carries the
    // result, and none means curl did not finish.
    while (CURLMsg* msg = curl_multi_info_read(lane.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane.easy) result = msg->data.result;
    }
    curl_multi_remove_handle(lane.multi, lane.easy);
    // Drop pointers into the caller's frame.
    curl_easy_setopt(lane.easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(lane.easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(lane.easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(lane.easy, CURLOPT_WRITEDATA, nullptr);
    return result;
  }

  // How the request ended, for the caller. `result` is curl's, when it finished the transfer.
  HttpOutcome classify(PollEnd poll, Transfer& transfer, std::optional<CURLcode> result,
                       const std::string& curl_message) const {
    HttpOutcome out;
    out.head_received = transfer.head_delivered;
    // A failure of the network ends the request before or after its head arrived.
    const HttpEnd network_end = transfer.head_delivered ? HttpEnd::stream_failed : HttpEnd::send_failed;
    // The loop's own ends and the callbacks' stops are checked before curl's code, because a stop
    // in a callback makes curl report a write error of its own.
    if (poll.interrupted) {
      out.end = HttpEnd::interrupted;
    } else if (poll.stalled) {
      out.end = network_end;
      out.error = Error(stall_message(options.stall_timeout));
    } else if (poll.head_timed_out) {
      out.end = HttpEnd::send_failed;
      out.error = Error("the server did not answer within " + duration_text(options.total_timeout));
    } else if (poll.multi_error) {
      out.end = network_end;
      out.error = std::move(poll.multi_error);
    } else if (transfer.head_error) {
      out.end = HttpEnd::head_rejected;
      out.error = std::move(transfer.head_error);
    } else if (transfer.stopped_after_head) {
      // The head was all that was wanted, so the cut-off transfer counts as completed.
      out.end = HttpEnd::completed;
    } else if (transfer.body_aborted) {
      out.end = HttpEnd::body_aborted;
    } else if (!result || *result != CURLE_OK) {
      out.end = network_end;
      out.error = Error(result ? curl_message : std::string("transfer did not finish"));
    } else if (!transfer.head_delivered) {
      out.end = HttpEnd::send_failed;
      out.error = Error("no response head received");
    } else {
      out.end = HttpEnd::completed;
    }
    return out;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const {
  return impl_->options;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  ensure_curl_global_init();
  // Accepts a receive buffer between 1024 bytes and curl's largest read size.
  if (options.buffer_size < 1024 || options.buffer_size > CURL_MAX_READ_SIZE)
    return fail("invalid HTTP receive buffer size");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (!impl->share) return fail("could not create the HTTP connection share");
  // Connections are not put in the share: libcurl does not support one connection cache used by
  // concurrent threads. Each lane keeps its own, and the lanes are pooled by origin instead.
  bool ok = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_share) == CURLSHE_OK &&
            curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share) == CURLSHE_OK &&
            curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK &&
            curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return fail("could not configure the HTTP connection share");
  // The lower-case http_proxy is left to curl; the upper-case one is passed on only when the
  // lower-case one is unset or empty.
  if (impl->options.proxies_from_env) {
    const char* lower = std::getenv("http_proxy");
    const char* upper = std::getenv("HTTP_PROXY");
    if ((!lower || !*lower) && upper && *upper && !std::getenv("REQUEST_METHOD"))
      impl->http_proxy_upper = upper;
  }
  try {
    // The reaper starts last, so every earlier failure leaves no thread to join, and ~Impl joins
    // only a thread that was started.
    impl->reaper = std::thread([p = impl.get()] { p->reap_idle(); });
  } catch (const std::system_error& e) {
    return fail(std::string("could not start the HTTP connection reaper: ") + e.what());
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpOutcome HttpClient::send(const HttpRequest& request, const HeadHandler& on_head,
                             const BodyHandler& on_body) {
  return impl_->run(request, &on_head, &on_body, true);
}

Result<ResponseHead> HttpClient::fetch_head(const HttpRequest& request) {
  std::optional<ResponseHead> head;
  HeadHandler take = [&](const ResponseHead& h) -> Status {
    head = h;
    return {};
  };
  // With read_body false, a GET is cut off right after its head.
  HttpOutcome out = impl_->run(request, &take, nullptr, false);
  // An interruption fails the call even when a head was already captured.
  if (out.end == HttpEnd::interrupted) return fail("request interrupted");
  // A head that arrived is the answer, whatever happened to the connection after it.
  if (head) return std::move(*head);
  return fail(out.error.value_or(Error("no response head received")));
}

}  // namespace tvl::engine
