/*
 * Looks up a request's header fields and query, splits a request target into a decoded path and
 * query pairs, and builds JSON replies. Header names match in any case, query names only exactly;
 * both lookups give the first match.
 */
#include "platform/bridge/message.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/web_url.hpp"

namespace tvl::platform::bridge {

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::ascii_iequals(n, name)) return v;
  return {};
}

bool Request::has_header(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return text::ascii_iequals(h.first, name); });
}

std::optional<std::string_view> Request::query_value(std::string_view name) const {
  for (const auto& [n, v] : query)
    if (n == name) return v;
  return std::nullopt;
}

namespace {

// '+' becomes a blank before percent-decoding, so an encoded "%2B" still comes out as '+':
// "a+b%2B" gives "a b+".
std::string query_decode(std::string_view s) {
  std::string blanks(s);
  std::ranges::replace(blanks, '+', ' ');
  return web_url::percent_decode(blanks);
}

}  // namespace

void read_target(std::string_view target, Request& into) {
  std::size_t q = target.find('?');
  // The path is decoded without the '+' rule, so a '+' there stays as it is.
  into.path = web_url::percent_decode(target.substr(0, q));
  into.query.clear();
  if (q == std::string_view::npos) return;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty items from "&&" or a trailing '&' are skipped: "a=1&&b" gives (a, "1") and (b, "").
    if (item.empty()) continue;
    // Only the first '=' splits, so "k=x=y" gives k the value "x=y".
    std::size_t eq = item.find('=');
    into.query.emplace_back(query_decode(item.substr(0, eq)),
                            eq == std::string_view::npos ? std::string() : query_decode(item.substr(eq + 1)));
  }
}

void Response::set_header(std::string name, std::string value) {
  // Every earlier field of that name, in any case, goes, and the new one is appended last.
  std::erase_if(headers, [&](const auto& h) { return text::ascii_iequals(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

// Replies go out as they are: compressing them costs far more than sending them over loopback.
Response json_response(int status, std::string body) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  res.body = std::make_shared<const std::string>(std::move(body));
  return res;
}

Response error_response(int status, std::string_view text) {
  return json_response(status, json::dump_compact(json::Json{{"error", std::string(text)}}));
}

}  // namespace tvl::platform::bridge
