#include "browser/integration_status.hpp"

#include <algorithm>
#include <charconv>
#include <compare>
#include <system_error>

#include "browser/browser_detect.hpp"
#include "browser/data_dir.hpp"
#include "browser/handoff/file_io.hpp"
#include "browser/host_registration.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace tvl::browser {

namespace {

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// --- semantic versions ----------------------------------------------------------------------

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

bool valid_identifiers(const std::vector<std::string_view>& ids, bool pre_release) {
  for (auto id : ids) {
    if (id.empty() || !std::ranges::all_of(id, is_ident_char)) return false;
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0') return false;
  }
  return true;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view build;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (!valid_identifiers(split_dots(build), false)) return std::nullopt;
  }
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split_dots(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]);
  auto minor = parse_number(core[1]);
  auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_pre_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  // Numbers without leading zeros, of any length, compare by length first.
  if (na && nb) return a.size() != b.size() ? a.size() <=> b.size() : a.compare(b) <=> 0;
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Precedence without build metadata: the minimum has none, so a build part can only raise a version.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release is above its own pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compare_pre_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace

BrowserHeartbeatMap parse_browser_heartbeats(std::string_view text) {
  return parse_heartbeats_file(text).value_or(BrowserHeartbeatMap{});
}

BrowserHeartbeatMap read_browser_heartbeats(const std::filesystem::path& data_dir) {
  // Its few entries take far less than a hand-off file may; anything bigger is not ours to read.
  auto text = read_file_bytes(data_dir / HEARTBEATS_FILE_NAME, MAX_HANDOFF_FILE_BYTES);
  if (!text) return {};
  return parse_browser_heartbeats(*text);
}

bool is_current_extension_version(std::string_view version) {
  static const SemVer minimum = *parse_semver(MIN_EXTENSION_VERSION);
  auto v = parse_semver(text::trim_unicode_space(version));
  return v && compare_precedence(*v, minimum) >= 0;
}

std::uint64_t status_clock_ms() {
  PreciseTime t = precise_now();
  if (t.seconds < 0) return 0;
  return static_cast<std::uint64_t>(t.seconds) * 1000u + t.nanos / 1'000'000u;
}

BrowserIntegrationStatus browser_integration_status(const platform::AppHandle& app, std::uint64_t now_ms) {
  BrowserIntegrationStatus status;
  status.extension_id = std::string(UNPACKED_EXTENSION_ID);

  auto host = native_host_path();
  auto data_dir = integration_data_dir();
  BrowserHeartbeatMap heartbeats;
  if (data_dir) heartbeats = read_browser_heartbeats(*data_dir);

  const auto accepted = allowed_extension_ids();
  for (const auto& row : SUPPORTED_BROWSERS) {
    DetectedBrowser b;
    b.id = std::string(row.id);
    b.name = std::string(row.name);
    b.installed = find_browser_executable(row).has_value();
    b.bridge_registered = is_native_host_registered(row.registry_path);
    b.extensions_page = std::string(row.extensions_page);
    if (auto it = heartbeats.find(row.id); it != heartbeats.end()) {
      const BrowserHeartbeat& hb = it->second;
      b.last_extension_contact_ms = hb.timestamp_ms;
      b.extension_version = hb.extension_version;
      b.extension_id = hb.extension_id;
      const std::uint64_t age = now_ms > hb.timestamp_ms ? now_ms - hb.timestamp_ms : 0;
      b.extension_live =
          std::ranges::find(accepted, hb.extension_id) != accepted.end() && age <= EXTENSION_LIVE_WINDOW_MS;
      b.extension_current = b.extension_live && is_current_extension_version(hb.extension_version);
    }
    status.detected_browsers.push_back(std::move(b));
  }

  status.host_executable_found = host && path_exists(*host);
  status.native_manifest_found = data_dir && path_exists(*data_dir / NATIVE_HOST_MANIFEST_FILE);
  status.chrome_registered = is_native_host_registered("Google\\Chrome");
  status.edge_registered = is_native_host_registered("Microsoft\\Edge");
  status.chromium_registered = is_native_host_registered("Chromium") ||
                               is_native_host_registered("BraveSoftware\\Brave-Browser") ||
                               is_native_host_registered("Vivaldi");

  if (auto folder = extension_resource_dir(app)) {
    status.extension_folder_found = extension_folder_exists(*folder);
    status.extension_folder_path = text::to_utf8_lossy(folder->string());
  }

  status.extension_contacted = std::ranges::any_of(status.detected_browsers,
                                                   [](const DetectedBrowser& b) { return b.extension_live; });
  for (const auto& [browser, hb] : heartbeats) {
    status.last_extension_contact_ms =
        std::max(status.last_extension_contact_ms.value_or(0), hb.timestamp_ms);
  }
  return status;
}

json::Json to_json(const DetectedBrowser& b) {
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
