#include "browser/handoff/heartbeats.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"

namespace tvl::browser {
namespace {

bool is_entry_field(std::string_view key) {
  return key == "timestamp_ms" || key == "extension_id" || key == "extension_version";
}

std::optional<BrowserHeartbeat> entry_from(const nlohmann::json& ts, const nlohmann::json& id,
                                           const nlohmann::json& version) {
  // A negative, fractional or too large time is not an unsigned integer to the reader.
  if (!ts.is_number_unsigned() || !id.is_string() || !version.is_string()) return std::nullopt;
  return BrowserHeartbeat{ts.get<std::uint64_t>(), id.get<std::string>(), version.get<std::string>()};
}

std::optional<BrowserHeartbeat> parse_entry(const nlohmann::json& v) {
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

}  // namespace

std::optional<BrowserHeartbeatMap> parse_heartbeats_file(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  json::ReadOptions<nlohmann::json> options;
  options.unique_key = [](int depth, std::string_view key) { return depth == 2 && is_entry_field(key); };
  // Each entry is checked as it is read: a browser id given twice keeps only its later value in the
  // document, and a bad earlier one must still empty the file.
  options.check_value = [](int depth, const nlohmann::json& value) -> Status {
    if (depth == 1 && !parse_entry(value)) return fail("invalid heartbeat entry");
    return {};
  };
  auto doc = json::read_document<nlohmann::json>(text, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  BrowserHeartbeatMap map;
  for (const auto& [browser, value] : doc->items()) {
    auto entry = parse_entry(value);
    if (!entry) return std::nullopt;
    map.insert_or_assign(browser, std::move(*entry));
  }
  return map;
}

std::string serialize_heartbeats_file(const BrowserHeartbeatMap& map) {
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

}  // namespace tvl::browser
