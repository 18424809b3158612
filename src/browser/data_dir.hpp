#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace tvl::browser {

inline constexpr std::string_view LOCALAPPDATA_NOT_FOUND = "unable to find LOCALAPPDATA";
inline constexpr std::string_view DATA_DIR_NOT_FOUND = "unable to find local data directory";

// The local data directory, <LocalAppData>/Tovrel/TVL. Neither lookup creates it; they differ only
// in the text of their error. This one serves the browser integration and its status.
Result<std::filesystem::path> integration_data_dir();
// The same folder for start-up and the hand-off receiver.
Result<std::filesystem::path> app_data_dir();

}  // namespace tvl::browser
