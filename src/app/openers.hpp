#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "engine/state.hpp"

namespace tvl::app {

inline constexpr std::string_view OPENER_NOT_FOUND_MESSAGE = "download not found";
inline constexpr std::string_view FOLDER_GONE_PREFIX = "download folder no longer exists: ";
inline constexpr std::string_view FILE_GONE_PREFIX = "downloaded file no longer exists at ";
inline constexpr std::string_view INVALID_EXTERNAL_URL_MESSAGE = "invalid external URL";
inline constexpr std::string_view HTTPS_ONLY_MESSAGE = "only HTTPS links can be opened from TVL";
inline constexpr std::string_view DOMAIN_NOT_ALLOWED_MESSAGE = "this external domain is not allowed";

inline constexpr std::string_view CHROME_WEB_STORE_HOST = "chromewebstore.google.com";
inline constexpr std::string_view EDGE_ADDONS_HOST = "microsoftedge.microsoft.com";

// The only hosts external links may go to, in lower case and compared exactly.
inline constexpr std::array<std::string_view, 9> ALLOWED_EXTERNAL_HOSTS = {
    TVL_WEBSITE_HOST,   "www." TVL_WEBSITE_HOST, "github.com",          "www.github.com", "linkedin.com",
    "www.linkedin.com", "lb.linkedin.com",       CHROME_WEB_STORE_HOST, EDGE_ADDONS_HOST,
};

// `show_in_folder`: the download's folder, with its file selected when the file is still there.
Status show_in_folder(const engine::AppState& state, const std::string& id);

// `open_downloaded_file`: the file, with the program associated with its type.
Status open_downloaded_file(const engine::AppState& state, const std::string& id);

// Opens the link, exactly as given, in the default browser, when a browser would read it as an
// https URL to one of ALLOWED_EXTERNAL_HOSTS. A refused link starts nothing.
Status open_external_https_url(std::string_view link);

}  // namespace tvl::app
