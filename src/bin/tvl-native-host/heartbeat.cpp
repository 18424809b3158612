#include <system_error>

#include "bin/tvl-native-host/host.hpp"
#include "browser/handoff/file_io.hpp"
#include "browser/handoff/handoff_files.hpp"
#include "browser/handoff/json_reader.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace tvl::native_host {
namespace {

constexpr std::string_view LEGACY_EXTENSION_VERSION = "legacy";

Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

bool is_entry_field(std::string_view key) {
  return key == "timestamp_ms" || key == "extension_id" || key == "extension_version";
}

std::optional<BrowserHeartbeatV2> entry_from(const Json& ts, const Json& id, const Json& version) {
  if (!ts.is_number_unsigned() || !id.is_string() || !version.is_string()) return std::nullopt;
  return BrowserHeartbeatV2{ts.get<std::uint64_t>(), id.get<std::string>(), version.get<std::string>()};
}

// An entry is an object with the three fields (other keys are skipped) or an array of the three values.
std::optional<BrowserHeartbeatV2> parse_entry(const Json& v) {
  if (v.is_object()) {
    auto ts = v.find("timestamp_ms");
    auto id = v.find("extension_id");
    auto version = v.find("extension_version");
    if (ts == v.end() || id == v.end() || version == v.end()) return std::nullopt;
    return entry_from(*ts, *id, *version);
  }
  if (v.is_array() && v.size() == 3) return entry_from(v[0], v[1], v[2]);
  return std::nullopt;
}

std::string serialize_heartbeats_v2(const HeartbeatMap& map) {
  // The entries keep their field order, so this file is written through the order-keeping type.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [browser, entry] : map) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["timestamp_ms"] = entry.timestamp_ms;
    e["extension_id"] = entry.extension_id;
    e["extension_version"] = entry.extension_version;
    out[browser] = std::move(e);
  }
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<HeartbeatMap> parse_heartbeats_v2(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  browser::JsonReadOptions options;
  options.unique_key = [](int depth, std::string_view key) { return depth == 2 && is_entry_field(key); };
  auto doc = browser::read_json<Json>(text, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  HeartbeatMap map;
  for (const auto& [browser, value] : doc->items()) {
    auto entry = parse_entry(value);
    if (!entry) return std::nullopt;
    map[browser] = std::move(*entry);
  }
  return map;
}

std::uint64_t heartbeat_timestamp_ms() {
  PreciseTime t = precise_now();
  if (t.seconds < 0) return 0;
  return static_cast<std::uint64_t>(t.seconds) * 1000u + t.nanos / 1'000'000u;
}

void record_heartbeats_in(const std::filesystem::path& data_dir, const SenderInfo& sender,
                          std::uint64_t timestamp_ms) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return;

  Json last = Json::object();
  last["browser_id"] = optional_text(sender.browser_id);
  last["extension_id"] = sender.extension_id;
  last["extension_version"] = optional_text(sender.extension_version);
  last["source"] = optional_text(sender.source);
  last["timestamp_ms"] = timestamp_ms;
  if (!browser::write_file_whole(data_dir / HEARTBEAT_FILE_NAME, browser::dump_pretty(last))) return;

  if (!sender.browser_id) return;
  const auto v2_path = data_dir / HEARTBEATS_V2_FILE_NAME;
  HeartbeatMap map;
  if (auto text = browser::read_file_bytes(v2_path)) {
    if (auto parsed = parse_heartbeats_v2(*text)) map = std::move(*parsed);
  }
  map[*sender.browser_id] =
      BrowserHeartbeatV2{timestamp_ms, sender.extension_id,
                         sender.extension_version.value_or(std::string(LEGACY_EXTENSION_VERSION))};
  (void)browser::write_file_whole(v2_path, serialize_heartbeats_v2(map));
}

void record_heartbeats(const SenderInfo& sender) {
  try {
    auto dir = local_data_dir();
    if (!dir) return;
    record_heartbeats_in(*dir, sender, heartbeat_timestamp_ms());
  } catch (...) {
    // A heartbeat never stands in the way of the message.
  }
}

}  // namespace tvl::native_host
