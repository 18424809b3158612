#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "engine/http_client.hpp"
#include "platform/app_handle.hpp"

namespace tvl::updates {

inline constexpr std::string_view LOCALAPPDATA_NOT_FOUND = "unable to find LOCALAPPDATA";
inline constexpr std::string_view INSTALLER_DIGEST_MISMATCH = "downloaded update failed SHA-256 verification";
inline constexpr std::string_view INSTALLER_NOT_FOUND = "downloaded update installer was not found";
inline constexpr std::string_view INSTALLER_LAUNCH_FAILED = "could not launch the TVL update installer";

inline constexpr std::chrono::milliseconds EXIT_AFTER_LAUNCH{800};

// No installer is larger; a body beyond this is refused and its bytes removed.
inline constexpr std::uint64_t INSTALLER_MAX_BYTES = std::uint64_t{4} << 30;

// "the update installer is larger than 4 GiB", for the limit given.
std::string installer_too_large_message(std::uint64_t max_bytes);

// <LocalAppData>/Tovrel/TVL/updates; not created here.
Result<std::filesystem::path> updates_dir();

// "Tovrel-Download-Manager-Setup-v{version}.exe", and the same with ".exe.part". Each download
// writes a part file of its own, the installer name followed by ".<random id>.part"; the plain
// ".exe.part" name is only ever removed as a leftover.
std::string installer_file_name(std::string_view canonical_version);
std::string installer_part_name(std::string_view canonical_version);

engine::HttpClientOptions installer_client_options();  // 180 s

// Streams the installer into a part file of this call's own while hashing it; only a matching file
// gets the installer name (and, alone of the two, the owner's execute permission). Part files of the
// version that no running call writes are removed first, and this call's own is removed on every
// failure. Redirects are followed to https only, and the address they end at is checked like the
// first; a body of more than `max_bytes` is refused. Gives the installer's full path.
Result<std::filesystem::path> download_update_installer(
    const std::string& version, const std::string& download_url, const std::string& sha256,
    const engine::HttpClientOptions& options = installer_client_options(),
    std::uint64_t max_bytes = INSTALLER_MAX_BYTES);

// Starts an installer that download_update_installer verified in this run (the very file it renamed
// into place), with no arguments and detached, then asks `app` to exit with code 0 after
// `exit_delay`. Anything else is refused. What starts is a sealed copy of the file in memory, hashed
// once more, so that no rewrite of the file after the check can run in its place.
Status launch_update_installer(const std::string& installer_path, std::shared_ptr<platform::AppHandle> app,
                               std::chrono::milliseconds exit_delay = EXIT_AFTER_LAUNCH);

}  // namespace tvl::updates
