#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace tvl {

// A folder that a caller names for downloads (a save folder, a move target, the download root) must be
// absolute, free of control characters and outside the application's data directory, where a
// server-chosen name could land beside the store's own files. An empty `data_dir` skips that last test.
// `what` names the folder in the error.
Status check_user_folder(std::string_view folder, const std::filesystem::path& data_dir,
                         std::string_view what);

}  // namespace tvl
