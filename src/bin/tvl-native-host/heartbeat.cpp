/*
 * Records which extension and browser last spoke to the host in two files under the local data
 * directory. The first is a single last-heartbeat file that is overwritten each time. The second
 * is a per-browser map that is read, updated and rewritten. Each failure quietly skips the steps
 * that depend on it.
 */
#include <system_error>

#include "bin/tvl-native-host/host.hpp"
#include "browser/handoff/file_io.hpp"
#include "browser/handoff/handoff_files.hpp"
#include "browser/handoff/heartbeats.hpp"
#include "common/time.hpp"
#include "platform/private_files.hpp"

namespace tvl::native_host {
namespace {

constexpr std::string_view LEGACY_EXTENSION_VERSION = "legacy";

Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::uint64_t heartbeat_timestamp_ms() {
  PreciseTime t = precise_now();
  // Times before the epoch give 0.
  if (t.seconds < 0) return 0;
  // For example, 12 seconds and 345,678,901 nanoseconds give 12,345 ms.
  return static_cast<std::uint64_t>(t.seconds) * 1000u + t.nanos / 1'000'000u;
}

void record_heartbeats_in(const std::filesystem::path& data_dir, const SenderInfo& sender,
                          std::uint64_t timestamp_ms) {
  if (!platform::create_private_folders(data_dir)) return;

  Json last = Json::object();
  last["browser_id"] = optional_text(sender.browser_id);
  last["extension_id"] = sender.extension_id;
  last["extension_version"] = optional_text(sender.extension_version);
  last["source"] = optional_text(sender.source);
  last["timestamp_ms"] = timestamp_ms;
  if (!browser::write_file_whole(data_dir / HEARTBEAT_FILE_NAME, browser::dump_pretty(last))) return;

  // Without a known browser there is no key for the map, so only the single file is written.
  if (!sender.browser_id) return;
  const auto v2_path = data_dir / browser::HEARTBEATS_FILE_NAME;
  browser::BrowserHeartbeatMap map;
  // A missing, oversized or unparseable map file leaves the map empty, and the rewrite then holds
  // only this browser.
  if (auto text = browser::read_file_bytes(v2_path, browser::MAX_HANDOFF_FILE_BYTES)) {
    if (auto parsed = browser::parse_heartbeats_file(*text)) map = std::move(*parsed);
  }
  // Replaces any earlier entry for the same browser; a missing extension version is stored as
  // "legacy".
  map.insert_or_assign(
      *sender.browser_id,
      browser::BrowserHeartbeat{timestamp_ms, sender.extension_id,
                                sender.extension_version.value_or(std::string(LEGACY_EXTENSION_VERSION))});
  (void)browser::write_file_whole(v2_path, browser::serialize_heartbeats_file(map));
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
