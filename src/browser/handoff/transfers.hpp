#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

// Browser-file transfers as both sides see them: the host assembles `<id>.part` beside its
// description `<id>.json` in the folder `browser-transfers`, and the desktop application adopts the part.
namespace tvl::browser {

// No browser-produced file is larger; a transfer that would grow beyond it is refused and removed.
inline constexpr std::uint64_t MAX_BROWSER_TRANSFER_BYTES = std::uint64_t{4} << 30;
inline constexpr std::string_view BROWSER_TRANSFER_TOO_LARGE = "browser transfer is larger than 4 GiB";

// A transfer none of whose files changed for this long was abandoned.
inline constexpr std::chrono::hours STALE_TRANSFER_AGE{24};

// 8 to 80 ASCII letters, digits, "-" and "_": the stem of a transfer's file names.
bool is_transfer_id(std::string_view id);

// Removes every transfer of the folder none of whose files (`<id>.part`, `<id>.json` and the
// latter's temporary files) was modified within `max_age` before `now`. Only regular files of such
// names are touched, a link never followed; a missing folder, or a file that cannot be removed, is
// passed by.
void remove_stale_transfers(const std::filesystem::path& transfers_dir,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                            std::chrono::seconds max_age = STALE_TRANSFER_AGE);

}  // namespace tvl::browser
