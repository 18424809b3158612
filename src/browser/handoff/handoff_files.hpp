#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/handoff/file_io.hpp"
#include "common/error.hpp"

// Hand-off request and result files, shared by the desktop application and the native host.
// The host drops a request into `inbox`; the desktop application answers it with a result of the
// same stem in `inbox-results`. Both kinds of file are pretty-printed JSON that appear whole: each
// writer writes a temporary name whose extension is not "json" and renames it into place.
namespace tvl::browser {

inline constexpr std::string_view INBOX_DIR_NAME = "inbox";
inline constexpr std::string_view INBOX_RESULTS_DIR_NAME = "inbox-results";

inline constexpr std::string_view HANDOFF_TYPE_ADD_DOWNLOAD = "add_download";
inline constexpr std::string_view HANDOFF_TYPE_IMPORT_BROWSER_FILE = "import_browser_file";

// The receiver's answers to a request it cannot use.
inline constexpr std::string_view HANDOFF_UNREADABLE_REQUEST =
    "TVL could not read the browser handoff request";
inline constexpr std::string_view HANDOFF_MISSING_URL = "Browser handoff did not contain a URL";

// The largest request the receiver reads. The host writes none larger: pretty-printed, a message it
// accepted can come out several times its own size.
inline constexpr std::size_t MAX_INBOX_REQUEST_BYTES = MAX_HANDOFF_FILE_BYTES;
inline constexpr std::string_view HANDOFF_REQUEST_TOO_LARGE =
    "The browser handoff request is larger than the 4 MiB TVL reads. The browser download was left "
    "untouched.";

enum class HandoffType { AddDownload, ImportBrowserFile };

// A hand-off request. Every field but `type` may be missing in the file; null means the same.
struct NativeInboxMessage {
  HandoffType type = HandoffType::AddDownload;
  std::optional<std::string> url;
  std::optional<std::string> save_dir;
  std::optional<std::uint64_t> connections;
  std::optional<std::string> filename;
  std::optional<std::string> referrer;
  std::optional<std::string> user_agent;
  std::optional<std::string> cookie_header;
  std::optional<std::string> source;
  bool strict_download = false;
  std::optional<std::string> temp_path;
  std::optional<std::string> content_type;
  std::optional<std::string> source_url;

  bool operator==(const NativeInboxMessage&) const = default;
};

// The answer to one request, in one of three shapes (see the factories).
struct HandoffResult {
  bool ok = false;
  std::string error;                        // failures
  std::optional<bool> fallback_to_browser;  // only when add_download failed in the create step
  std::string download_id;                  // success
  std::string filename;                     // success
  std::optional<std::uint64_t> total_size;  // success; null while the size is unknown

  static HandoffResult success(std::string download_id, std::string filename,
                               std::optional<std::uint64_t> total_size);
  // add_download refused or failed while creating the download; `strict_download` of the request.
  static HandoffResult create_failure(std::string error, bool strict_download);
  static HandoffResult failure(std::string error);

  bool operator==(const HandoffResult&) const = default;
};

// <data>/inbox and <data>/inbox-results.
std::filesystem::path inbox_folder(const std::filesystem::path& data_dir);
std::filesystem::path inbox_results_folder(const std::filesystem::path& data_dir);
// Creates both folders with all missing parents.
Status create_handoff_folders(const std::filesystem::path& data_dir);

// <stem>.json and <folder>/<stem>.json, for a request in the inbox or a result in inbox-results.
std::string handoff_file_name(std::string_view stem);
std::filesystem::path handoff_file_path(const std::filesystem::path& folder, std::string_view stem);

// The stem of a directory entry that counts as a hand-off file: one whose extension (after the last
// dot, which must not be the first character) is exactly "json". Anything else gives nothing.
std::optional<std::string> handoff_file_stem(std::string_view file_name);

// Reads a request. The error of an unusable one has HANDOFF_UNREADABLE_REQUEST as its outer message
// (and the reason below it), which is exactly what the receiver answers.
// Only a regular file of at most MAX_HANDOFF_FILE_BYTES is read; a link, a FIFO or a larger file is
// unreadable. The path forms open the file's folder as a HandoffFolder.
Result<NativeInboxMessage> parse_inbox_message(std::string_view text);
Result<NativeInboxMessage> read_inbox_message(const HandoffFolder& inbox, const std::string& name);
Result<NativeInboxMessage> read_inbox_message(const std::filesystem::path& path);

// Whether the request, as write_inbox_request writes it, stays within MAX_INBOX_REQUEST_BYTES. The text
// is measured, not built.
bool inbox_request_fits(const nlohmann::json& request);

// A request as the host writes it: any JSON object, keys in byte order, pretty-printed. One that does
// not fit is refused with HANDOFF_REQUEST_TOO_LARGE, and nothing is written.
Status write_inbox_request(const HandoffFolder& inbox, std::string_view stem, const nlohmann::json& request);
Status write_inbox_request(const std::filesystem::path& inbox_dir, std::string_view stem,
                           const nlohmann::json& request);

// The result object with its members in byte order of their keys.
nlohmann::json handoff_result_json(const HandoffResult& result);
Status write_handoff_result(const HandoffFolder& results, std::string_view stem, const HandoffResult& result);
Status write_handoff_result(const std::filesystem::path& results_dir, std::string_view stem,
                            const HandoffResult& result);

// Two-space indentation, keys as the value holds them, no line break after the last brace.
std::string dump_pretty(const nlohmann::json& value);
// dump_pretty(value).size(), or any number above `limit` once the text would be longer than that.
std::size_t pretty_size(const nlohmann::json& value, std::size_t limit);

}  // namespace tvl::browser
