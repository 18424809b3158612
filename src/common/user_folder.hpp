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

// A save folder that reaches the program from the browser side, where a server chooses the file name,
// must also lie outside the folders from which the desktop and programs read configuration and data:
// $XDG_CONFIG_HOME (else ~/.config), $XDG_DATA_HOME (else ~/.local/share) and every hidden folder
// directly in $HOME. A file named there (autostart/x.desktop, say) would be run or read as settings.
// A folder the user picks in the application is not held to this.
Status check_outside_user_settings(std::string_view folder, std::string_view what);

}  // namespace tvl
