#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "engine/http_client.hpp"

namespace tvl::updates {

inline constexpr std::string_view RUNNING_VERSION = "1.0.7";
inline constexpr std::string_view UPDATE_USER_AGENT = "Tovrel-Download-Manager/1.0.7";

inline constexpr std::string_view UPDATE_SERVICE_UNREACHABLE = "could not reach the TVL update service";
inline constexpr std::string_view UPDATE_SERVICE_ERROR = "TVL update service returned an error";
inline constexpr std::string_view UPDATE_MANIFEST_INVALID = "TVL update manifest is invalid";
inline constexpr std::string_view INVALID_SHA256 = "update manifest contains an invalid SHA-256";

// A manifest is a few hundred bytes; a longer answer is not one.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;

// The manifest URL fixed at build time.
std::string default_manifest_url();

// What the update service publishes.
struct RemoteManifest {
  std::string version;
  std::string download_url;
  std::string sha256;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;

  bool operator==(const RemoteManifest&) const = default;
};

// A JSON object (keys in any order, unknown keys skipped, none twice) or an array of three to five
// values in field order.
Result<RemoteManifest> parse_remote_manifest(std::string_view text);

// Trimmed, lower-case, exactly 64 hex digits.
Result<std::string> normalize_sha256_hex(std::string_view text);

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool available = false;
  std::string download_url;
  std::string sha256;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;

  bool operator==(const UpdateInfo&) const = default;
};

// Keys in the order the page expects; notes and published_at always present.
json::Json update_info_to_json(const UpdateInfo& info);

// The HTTP client's defaults with the update user agent and a total limit per request.
engine::HttpClientOptions update_client_options(std::chrono::milliseconds total_timeout);
engine::HttpClientOptions update_check_client_options();  // 12 s

// Reads the manifest (at most MAX_MANIFEST_BYTES, through https redirects only, ending at an address
// that passes validate_update_url) with a fresh client and tells whether it names a newer version.
Result<UpdateInfo> check_for_updates(
    const std::string& manifest_url = default_manifest_url(),
    const engine::HttpClientOptions& options = update_check_client_options());

}  // namespace tvl::updates
