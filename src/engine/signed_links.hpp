#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvl::engine {

// Host of the download proxy whose "sig" links are temporary; its sub-domains count too.
inline constexpr std::string_view SIGNED_LINK_PROXY_HOST = TVL_SIGNED_LINK_PROXY_HOST;

inline constexpr std::string_view EXPIRED_LINK_MESSAGE =
    "temporary download link expired or was invalidated (HTTP 401/403/410). Your downloaded segments were "
    "kept. Open the original website and click Download again so TVL can attach the fresh link "
    "automatically, or paste the fresh link in Download Status. TVL will continue only the missing byte "
    "ranges instead of restarting.";

// Object-storage links with a signature and an expiry key, and the proxy's signed /download/ links.
bool is_signed_temporary_url(std::string_view url);

// A stored or shown error text that says the signed link ran out (only for signed links).
bool is_expired_link_error(std::string_view url, std::string_view error_text);

// X-Amz-Date plus X-Amz-Expires lies at or before now (UTC). Anything unreadable is not expired,
// so the request goes ahead and the server decides.
bool signed_url_expired(std::string_view url);
// The same test against a given moment, in seconds since the Unix epoch.
bool signed_url_expired_at(std::string_view url, std::int64_t now_unix_seconds);

Error expired_link_error();

// scheme://host[:port]/path of a signed temporary link: two signatures of one object match.
std::optional<std::string> signed_link_identity(std::string_view url);

}  // namespace tvl::engine
