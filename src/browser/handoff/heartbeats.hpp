#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::browser {

// Per-browser heartbeats: written by the native host each time an extension talks to it, read by
// the application's browser status.
inline constexpr std::string_view HEARTBEATS_FILE_NAME = "extension-heartbeats-v2.json";

struct BrowserHeartbeat {
  std::uint64_t timestamp_ms = 0;
  std::string extension_id;
  std::string extension_version;
  bool operator==(const BrowserHeartbeat&) const = default;
};
using BrowserHeartbeatMap = std::map<std::string, BrowserHeartbeat, std::less<>>;

// Nothing when the text is not a whole heartbeat file: one JSON object whose every entry is an
// object with the three fields (other keys skipped) or an array of exactly the three values.
std::optional<BrowserHeartbeatMap> parse_heartbeats_file(std::string_view text);
// Entries as objects, fields in their fixed order.
std::string serialize_heartbeats_file(const BrowserHeartbeatMap& map);

}  // namespace tvl::browser
