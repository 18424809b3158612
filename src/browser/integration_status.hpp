#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/handoff/heartbeats.hpp"
#include "common/json.hpp"
#include "platform/app_handle.hpp"

namespace tvl::browser {

// A heartbeat at most this old is live.
inline constexpr std::uint64_t EXTENSION_LIVE_WINDOW_MS = 150'000;
inline constexpr std::string_view MIN_EXTENSION_VERSION = "1.0.1";

// The heartbeat file's map; one entry that is not whole empties it, as does text that is not one
// JSON object.
BrowserHeartbeatMap parse_browser_heartbeats(std::string_view text);
// Empty when the file is missing or unreadable.
BrowserHeartbeatMap read_browser_heartbeats(const std::filesystem::path& data_dir);

// The reported version, blanks around it ignored, is a semantic version not below the minimum.
bool is_current_extension_version(std::string_view version);

struct DetectedBrowser {
  std::string id;
  std::string name;
  bool installed = false;
  bool bridge_registered = false;
  std::string extensions_page;
  bool extension_live = false;
  std::optional<std::uint64_t> last_extension_contact_ms;
  std::optional<std::string> extension_version;
  std::optional<std::string> extension_id;
  bool extension_current = false;
};

struct BrowserIntegrationStatus {
  std::string extension_id;
  bool host_executable_found = false;
  bool native_manifest_found = false;
  bool chrome_registered = false;
  bool edge_registered = false;
  bool chromium_registered = false;
  bool extension_folder_found = false;
  std::string extension_folder_path;
  bool extension_contacted = false;
  std::optional<std::uint64_t> last_extension_contact_ms;
  std::vector<DetectedBrowser> detected_browsers;
};

// Milliseconds since 1970 by the precise clock; 0 before 1970.
std::uint64_t status_clock_ms();

// Reads everything afresh and never fails: what cannot be found is false, null or "".
BrowserIntegrationStatus browser_integration_status(const platform::AppHandle& app, std::uint64_t now_ms);

// Keys in their declared order.
json::Json to_json(const DetectedBrowser& browser);
json::Json to_json(const BrowserIntegrationStatus& status);

}  // namespace tvl::browser
