#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvl::platform {

// The data folder is the user's alone: it holds the browser's cookies for a hand-off.
inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// The settings file is a few hundred bytes; anything near this size is not ours.
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 1024 * 1024;

// Creates `folder` with every missing parent, each new one exactly 0700. Folders that exist are
// left as they are; a non-folder in the way fails with the system's text.
Status create_private_folders(const std::filesystem::path& folder);

// Takes group and other access away from `folder` and every folder below it that the user owns.
// Links are not followed below the top; what cannot be opened is passed over.
void narrow_private_folders(const std::filesystem::path& folder);

// Replaces `path` with a file holding `bytes` that is the user's alone (0600), through a temporary
// file beside it, so that a reader finds the old file or the whole new one. What stands there is
// never opened: a link stays and fails (it may be the user's), a FIFO is replaced. A failure is the
// system's text alone.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The mode a new file of the user's gets from the umask (0666 less it), for the files that leave
// the data folder for the user's own folders.
mode_t user_file_mode();

// The whole content of the regular file `name` in the folder open at `dir_fd`. It is opened without
// blocking and without following a link; a link, a FIFO, a device or a folder under that name, or a
// file larger than `max_bytes`, is refused without a blocking read.
Result<std::string> read_regular_file_at(int dir_fd, const std::string& name,
                                         std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The same by path; only the last component is taken as it stands (a link there is not followed).
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace tvl::platform
