/*
 * Gathers a snapshot of the browser integration's health and renders it as JSON.
 * browser_integration_status combines four sources: per-browser detection (executable found,
 * registry key present), the heartbeats the extension leaves in the data directory, file checks
 * for the host executable and its manifest, and the extension resource folder. Heartbeats are read
 * once per call and looked up by browser id. A heartbeat marks a browser's extension live only if
 * its id is an accepted one and its timestamp lies within EXTENSION_LIVE_WINDOW_MS of now_ms,
 * which callers can take from status_clock_ms.
 */
#include "browser/integration_status.hpp"

#include <algorithm>
#include <system_error>

#include "browser/browser_detect.hpp"
#include "browser/data_dir.hpp"
#include "browser/handoff/file_io.hpp"
#include "browser/host_registration.hpp"
#include "common/semver.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace tvl::browser {

namespace {

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload reports any failure as false instead of throwing.
  return std::filesystem::exists(p, ec);
}

}  // namespace

BrowserHeartbeatMap parse_browser_heartbeats(std::string_view text) {
  return parse_heartbeats_file(text).value_or(BrowserHeartbeatMap{});
}

BrowserHeartbeatMap read_browser_heartbeats(const std::filesystem::path& data_dir) {
  // Its few entries take far less than a hand-off file may; anything bigger is not ours to read.
  auto text = read_file_bytes(data_dir / HEARTBEATS_FILE_NAME, MAX_HANDOFF_FILE_BYTES);
  // A missing file, an unreadable file or one over the size limit all yield an empty map, so no
  // browser gets a heartbeat.
  if (!text) return {};
  return parse_browser_heartbeats(*text);
}

bool is_current_extension_version(std::string_view version) {
  // Parsed once, on the first call; the dereference relies on MIN_EXTENSION_VERSION always
  // parsing.
  static const semver::Version minimum = *semver::parse(MIN_EXTENSION_VERSION);
  // Example: " 1.0.1 " trims to "1.0.1", compares equal to the minimum and is current; "1.0.0" is
  // not.
  auto v = semver::parse(text::trim_unicode_space(version));
  return v && semver::compare(*v, minimum) >= 0;
}

std::uint64_t status_clock_ms() {
  PreciseTime t = precise_now();
  // A time before 1970 is clamped to 0 rather than wrapping around in the unsigned result.
  if (t.seconds < 0) return 0;
  // Example: 1700 s and 250'000'000 ns give 1'700'000 + 250 = 1'700'250 ms.
  return static_cast<std::uint64_t>(t.seconds) * 1000u + t.nanos / 1'000'000u;
}

BrowserIntegrationStatus browser_integration_status(const platform::AppHandle& app, std::uint64_t now_ms) {
  BrowserIntegrationStatus status;
  // This always reports the unpacked id, whatever id the heartbeats carry.
  status.extension_id = std::string(UNPACKED_EXTENSION_ID);

  auto host = native_host_path();
  auto data_dir = integration_data_dir();
  BrowserHeartbeatMap heartbeats;
  // If the data directory cannot be resolved, heartbeats stay empty.
  if (data_dir) heartbeats = read_browser_heartbeats(*data_dir);

  const auto accepted = allowed_extension_ids();
  for (const auto& row : SUPPORTED_BROWSERS) {
    DetectedBrowser b;
    b.id = std::string(row.id);
    b.name = std::string(row.name);
    b.installed = find_browser_executable(row).has_value();
    // Each row runs the registry tool once more.
    b.bridge_registered = is_native_host_registered(row.registry_path);
    b.extensions_page = std::string(row.extensions_page);
    if (auto it = heartbeats.find(row.id); it != heartbeats.end()) {
      const BrowserHeartbeat& hb = it->second;
      b.last_extension_contact_ms = hb.timestamp_ms;
      b.extension_version = hb.extension_version;
      b.extension_id = hb.extension_id;
      // A timestamp ahead of now_ms counts as age 0. Example: with now 200'000, a timestamp of
      // 60'000 is 140'000 old and live, while 40'000 is 160'000 old and not.
      const std::uint64_t age = now_ms > hb.timestamp_ms ? now_ms - hb.timestamp_ms : 0;
      b.extension_live =
          std::ranges::find(accepted, hb.extension_id) != accepted.end() && age <= EXTENSION_LIVE_WINDOW_MS;
      // A version only counts as current when the extension is also live.
      b.extension_current = b.extension_live && is_current_extension_version(hb.extension_version);
    }
    status.detected_browsers.push_back(std::move(b));
  }

  status.host_executable_found = host && path_exists(*host);
  status.native_manifest_found = data_dir && path_exists(*data_dir / NATIVE_HOST_MANIFEST_FILE);
  status.chrome_registered = is_native_host_registered("Google\\Chrome");
  status.edge_registered = is_native_host_registered("Microsoft\\Edge");
  // This is true if any one of the three browsers has its key.
  status.chromium_registered = is_native_host_registered("Chromium") ||
                               is_native_host_registered("BraveSoftware\\Brave-Browser") ||
                               is_native_host_registered("Vivaldi");

  // Left false and "" when the resource folder cannot be resolved; the path text is converted to
  // UTF-8 lossily.
  if (auto folder = extension_resource_dir(app)) {
    status.extension_folder_found = extension_folder_exists(*folder);
    status.extension_folder_path = text::to_utf8_lossy(folder->string());
  }

  status.extension_contacted = std::ranges::any_of(status.detected_browsers,
                                                   [](const DetectedBrowser& b) { return b.extension_live; });
  // The maximum is taken over every heartbeat, live or not and whatever its id, so the value is
  // set whenever at least one heartbeat exists.
  for (const auto& [browser, hb] : heartbeats) {
    status.last_extension_contact_ms =
        std::max(status.last_extension_contact_ms.value_or(0), hb.timestamp_ms);
  }
  return status;
}

json::Json to_json(const DetectedBrowser& b) {
  // An empty optional becomes JSON null instead of the key being left out.
  auto optional = [](const auto& v) { return v ? json::Json(*v) : json::Json(nullptr); };
  json::Json j = json::Json::object();
  j["id"] = b.id;
  j["name"] = b.name;
  j["installed"] = b.installed;
  j["bridge_registered"] = b.bridge_registered;
  j["extensions_page"] = b.extensions_page;
  j["extension_live"] = b.extension_live;
  j["last_extension_contact_ms"] = optional(b.last_extension_contact_ms);
  j["extension_version"] = optional(b.extension_version);
  j["extension_id"] = optional(b.extension_id);
  j["extension_current"] = b.extension_current;
  return j;
}

json::Json to_json(const BrowserIntegrationStatus& s) {
  json::Json browsers = json::Json::array();
  for (const auto& b : s.detected_browsers) browsers.push_back(to_json(b));
  json::Json j = json::Json::object();
  j["extension_id"] = s.extension_id;
  j["host_executable_found"] = s.host_executable_found;
  j["native_manifest_found"] = s.native_manifest_found;
  j["chrome_registered"] = s.chrome_registered;
  j["edge_registered"] = s.edge_registered;
  j["chromium_registered"] = s.chromium_registered;
  j["extension_folder_found"] = s.extension_folder_found;
  j["extension_folder_path"] = s.extension_folder_path;
  j["extension_contacted"] = s.extension_contacted;
  j["last_extension_contact_ms"] =
      s.last_extension_contact_ms ? json::Json(*s.last_extension_contact_ms) : json::Json(nullptr);
  j["detected_browsers"] = std::move(browsers);
  return j;
}

}  // namespace tvl::browser
