#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace tvl::platform {

// The user's known folders. On Linux: LocalAppData is $XDG_DATA_HOME, else $HOME/.local/share;
// Downloads is $XDG_DOWNLOAD_DIR, else $HOME/Downloads; the profile is $HOME. A lookup fails when
// the variables it needs are unset or empty, or not absolute. Nothing is created or cached.
Result<std::filesystem::path> local_app_data_folder();
Result<std::filesystem::path> downloads_folder();
Result<std::filesystem::path> user_profile_folder();

}  // namespace tvl::platform
