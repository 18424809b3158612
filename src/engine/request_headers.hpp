#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/http_client.hpp"

#ifndef TVL_WEBSITE_HOST
#error "TVL_WEBSITE_HOST must name the host of the maker's web site"
#endif

namespace tvl::engine {

// Headers the browser handed over with a download; kept exactly as received.
struct RequestHeaders {
  std::optional<std::string> referer;
  std::optional<std::string> user_agent;
  std::optional<std::string> cookie_header;

  bool operator==(const RequestHeaders&) const = default;
};

inline constexpr std::string_view DEFAULT_USER_AGENT =
    "TovrelDownloadManager/1.0.7 (+https://" TVL_WEBSITE_HOST ")";

// Adds User-Agent (the download's own unless blank, else ours), Referer and Cookie (when not
// blank). Values are sent untrimmed; one that is no valid header value fails the request on send.
HttpRequest apply_request_headers(HttpRequest request, const std::optional<RequestHeaders>& headers);

}  // namespace tvl::engine
