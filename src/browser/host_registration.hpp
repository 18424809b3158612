#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tvl::browser {

inline constexpr std::string_view NATIVE_HOST_NAME = "com.tovrel.tvl";
inline constexpr std::string_view NATIVE_HOST_MANIFEST_FILE = "com.tovrel.tvl.json";
inline constexpr std::string_view NATIVE_HOST_DESCRIPTION = "Tovrel Download Manager Native Messaging Host";
inline constexpr std::string_view EXECUTABLE_DIR_UNRESOLVED = "unable to resolve executable directory";

// The extension unpacked in the resource folder, then the one of the Edge Add-ons store.
inline constexpr std::string_view UNPACKED_EXTENSION_ID = "ockpebnjfmhadgliockpebnjfmhadgli";
inline constexpr std::string_view STORE_EXTENSION_ID = "hbcmkdfalgjnpoeihbcmkdfalgjnpoei";

// Registry paths of the browsers that get a key, in the order they are registered. Opera reads
// Chrome's key.
inline constexpr std::array<std::string_view, 5> BROWSER_REGISTRY_PATHS = {
    "Google\\Chrome", "Microsoft\\Edge", "Chromium", "BraveSoftware\\Brave-Browser", "Vivaldi"};

// tvl-native-host(.exe) in the folder of the running program.
Result<std::filesystem::path> native_host_path();

std::vector<std::string> allowed_extension_ids();

// HKCU\Software\<browser registry path>\NativeMessagingHosts\com.tovrel.tvl
std::string native_host_registry_key(std::string_view browser_registry_path);

// The manifest's exact text: pretty JSON, no line break after the closing brace.
std::string native_host_manifest_text(const std::filesystem::path& host_path);

// Writes the manifest into the data directory and points every browser's key at it. Does nothing
// when the host is not beside the program; a browser whose key cannot be written is skipped.
Status register_native_host();

// The browser's key for the host is present; false also when the registry tool cannot run.
bool is_native_host_registered(std::string_view browser_registry_path);

// Command `install_browser_integration`: null, or the registration's error.
Result<json::Json> install_browser_integration();

}  // namespace tvl::browser
