#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace tvl::engine {

// Programs, Compressed, Images, Videos, Audio, Documents or Other: by extension first, then
// by content type.
std::string categorize_download(std::string_view name, std::optional<std::string_view> content_type);

// `save_dir` when it is not blank (used as given), else the download root, with the
// category's folder when sorting is on.
std::filesystem::path download_folder(std::optional<std::string_view> save_dir,
                                      const settings::AppSettings& settings, std::string_view category);

}  // namespace tvl::engine
