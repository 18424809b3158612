#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/handoff/file_io.hpp"
#include "common/error.hpp"
#include "platform/process_snapshot.hpp"

// The native-messaging host: framed JSON messages on standard input and output, one reply each.
namespace tvl::native_host {

// Messages and the replies the host builds keep their keys in byte order.
using Json = nlohmann::json;

inline constexpr std::uint32_t MAX_NATIVE_MESSAGE_LEN = 2'097'152;
inline constexpr int PROCESS_TREE_MAX_DEPTH = 8;
inline constexpr std::string_view DEFAULT_EXTENSION_ID = "ockpebnjfmhadgliockpebnjfmhadgli";
inline constexpr std::string_view HOST_NAME = "com.tovrel.tvl";
inline constexpr std::string_view HOST_VERSION = "1.0.7";

inline constexpr std::size_t MAX_TRANSFER_CHUNK_CHARS = 900'000;
inline constexpr int HANDOFF_POLL_ROUNDS = 700;
inline constexpr int HANDOFF_POLL_INTERVAL_MS = 50;

inline constexpr std::string_view NO_LOCAL_DATA_DIR = "No local data directory";

// --- main loop and framing ---------------------------------------------------------------

// Runs the loop; a fatal error becomes the last reply. Always returns the exit status 0.
int host_main();
// Success when the input ends, else the first fatal error.
Status serve_native_messages();
Status send_native_message(const Json& value);

// Parses one message body; the error text is the JSON reader's.
Result<Json> parse_native_message(std::string_view body);

// --- sender -------------------------------------------------------------------------------

struct SenderInfo {
  std::optional<std::string> source;
  std::optional<std::string> browser_id;
  std::string extension_id;
  std::optional<std::string> extension_version;
};

// The browser of a process name ("chrome.exe", "msedge", ...) after trimming and lower-casing.
std::optional<std::string> browser_for_process_name(std::string_view name);
// The nearest of the first PROCESS_TREE_MAX_DEPTH ancestors of `self` that is a browser.
std::optional<std::string> browser_in_ancestry(const std::vector<platform::ProcessEntry>& processes,
                                               std::uint32_t self);
std::optional<std::string> detect_parent_browser();
SenderInfo read_sender_info(const Json& message, const std::optional<std::string>& parent_browser);

// The message's key when it is a string; nothing for other values and for messages that are no object.
std::optional<std::string> string_field(const Json& message, std::string_view key);

// --- data directory -----------------------------------------------------------------------

Result<std::filesystem::path> local_data_dir();

// --- heartbeats ---------------------------------------------------------------------------

inline constexpr std::string_view HEARTBEAT_FILE_NAME = "extension-heartbeat.json";
// Never fails; every trouble only skips what depends on it.
void record_heartbeats(const SenderInfo& sender);
void record_heartbeats_in(const std::filesystem::path& data_dir, const SenderInfo& sender,
                          std::uint64_t timestamp_ms);
std::uint64_t heartbeat_timestamp_ms();

// --- chunked transfers --------------------------------------------------------------------

Result<std::string> validate_transfer_id(std::string_view id);
Result<std::filesystem::path> browser_transfers_dir();
// Canonical standard Base64; errors carry the decoder's text.
Result<std::string> decode_base64_chunk(std::string_view text);
Error transfer_chunk_error(std::string_view decoder_text);

Status begin_transfer(const Json& message);
Status append_transfer_chunk(const Json& message);
Status finish_transfer(const Json& message);

// --- hand-off -----------------------------------------------------------------------------

Result<std::filesystem::path> inbox_dir();
Result<std::filesystem::path> inbox_results_dir();
bool launch_desktop_app();
void host_poll_sleep();

struct ImportHandoff {
  const browser::HandoffFolder& transfers;  // the opened browser-transfers folder
  std::filesystem::path part_path;
  std::string meta_name;  // in `transfers`
  Json meta;
  Json source;  // the blob_end message's `source`, any JSON value
};

// Writes the request, starts the desktop application, waits for the result and replies.
Status hand_off_and_wait(const Json& download_message);
Status hand_off_and_wait(const ImportHandoff& import);
Json import_result_reply(const Result<Json>& parsed);
inline constexpr std::string_view launched_key() {
  return "launched";
}

// --- messages -----------------------------------------------------------------------------

Status dispatch_message(const Json& message);

}  // namespace tvl::native_host
