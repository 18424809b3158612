#pragma once

#include <string_view>

#include "common/error.hpp"

namespace tvl::updates {

inline constexpr std::string_view INVALID_UPDATE_URL = "invalid update URL";
inline constexpr std::string_view UPDATE_URL_NOT_HTTPS = "updates must use HTTPS";
inline constexpr std::string_view UPDATE_URL_NO_HOST = "update URL has no host";

// Accepts a URL that parses as a browser would parse it, has the scheme https (in any case) and a
// host. The text is not changed; requests use it as given.
Status validate_update_url(std::string_view text);

}  // namespace tvl::updates
