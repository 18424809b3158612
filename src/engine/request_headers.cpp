#include "engine/request_headers.hpp"

#include "engine/file_names.hpp"

namespace tvl::engine {

namespace {

const std::string* usable(const std::optional<std::string>& value) {
  return value && !is_blank_text(*value) ? &*value : nullptr;
}

}  // namespace

HttpRequest apply_request_headers(HttpRequest request, const std::optional<RequestHeaders>& headers) {
  const std::string* user_agent = headers ? usable(headers->user_agent) : nullptr;
  request.set_header("User-Agent", user_agent ? *user_agent : std::string(DEFAULT_USER_AGENT));
  // The file's own bytes: an encoded body can neither be cut into ranges nor checked by size.
  request.set_header("Accept-Encoding", "identity");
  if (!headers) return request;
  if (const std::string* referer = usable(headers->referer)) request.set_header("Referer", *referer);
  if (const std::string* cookie = usable(headers->cookie_header)) request.set_header("Cookie", *cookie);
  return request;
}

}  // namespace tvl::engine
