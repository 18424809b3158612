#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "browser/handoff/handoff_files.hpp"
#include "common/error.hpp"
#include "db/download_store.hpp"
#include "engine/state.hpp"
#include "platform/app_handle.hpp"

// The desktop side of the browser hand-off: requests that the native host drops into `inbox` become
// downloads (or adopted browser files), each answered with a result in `inbox-results`.
namespace tvl::browser {

inline constexpr std::string_view BROWSER_DOWNLOAD_READY_EVENT = "browser-download-ready";
inline constexpr std::string_view BROWSER_DOWNLOAD_ERROR_EVENT = "browser-download-error";

inline constexpr std::string_view BROWSER_TRANSFERS_DIR_NAME = "browser-transfers";
inline constexpr std::string_view BROWSER_TRANSFER_PART_SUFFIX = ".part";

inline constexpr std::string_view IMPORT_MISSING_TEMP_PATH =
    "browser file transfer did not include a temporary file";
inline constexpr std::string_view IMPORT_FILE_UNAVAILABLE = "browser-transferred file is no longer available";
inline constexpr std::string_view IMPORT_CREATE_DIRECTORY = "create browser import directory";
inline constexpr std::string_view IMPORT_COPY_FAILED = "copy browser-transferred file";
inline constexpr std::string_view IMPORT_FALLBACK_NAME = "browser-download.bin";
inline constexpr std::string_view IMPORT_FALLBACK_URL = "browser-generated://local-file";

// Pause after every pass over the inbox, counted from the end of the pass.
inline constexpr std::chrono::milliseconds INBOX_PASS_PAUSE{200};

// Brings the main window forward (unminimize, show, focus; failures ignored). The program entry
// owns that operation; the receiver is handed it.
using ShowMainWindow = std::function<void(platform::AppHandle&)>;

// The task body: looks up the data directory (ends at once, silently, when there is none), creates
// both hand-off folders and then goes through the inbox for ever, one request at a time.
void watch_browser_inbox(engine::AppState state, ShowMainWindow show_main_window);

// The receiver over one data directory; watch_browser_inbox repeats its passes.
class BrowserInbox {
 public:
  BrowserInbox(engine::AppState state, std::filesystem::path data_dir, ShowMainWindow show_main_window);

  // Creates `inbox` and `inbox-results` with their parents (a failure is ignored) and removes
  // browser-file transfers left untouched for a day.
  void prepare() const;

  // One pass: every request found is read, handled, answered and deleted, in listing order.
  void run_pass();

 private:
  void handle_request(const HandoffFolder& inbox, const std::string& name, const std::string& stem);
  HandoffResult handle_add_download(const NativeInboxMessage& message);
  HandoffResult handle_import(const NativeInboxMessage& message);
  void report_success(const db::DownloadRecord& record);
  void report_failure(const std::string& text);

  engine::AppState state_;
  std::filesystem::path data_dir_;
  std::filesystem::path inbox_;
  std::filesystem::path results_;
  ShowMainWindow show_main_window_;
  // Requests answered whose deletion failed: only the deletion is tried again, so a request that
  // cannot be removed never becomes a second download.
  std::set<std::string> answered_undeleted_;
};

// A browser-produced file in the opened `browser-transfers` folder.
struct BrowserTransferFile {
  HandoffFolder folder;
  std::string name;
};

// The file a request names in `temp_path`, accepted only as a regular file (no link) whose name
// ends in ".part" and that lies directly in the data directory's `browser-transfers` folder, itself
// no link. Anything else is IMPORT_FILE_UNAVAILABLE, so that a request cannot move an arbitrary file
// of the user.
Result<BrowserTransferFile> browser_transfer_file(const std::filesystem::path& data_dir,
                                                  std::string_view temp_path);

// Adopts a browser-produced file as a completed download in its category folder, inserts its row
// and announces it with "download-created" and "download-updated".
Result<db::DownloadRecord> import_browser_file(const engine::AppState& state,
                                               const std::filesystem::path& data_dir,
                                               const NativeInboxMessage& message);

// The two commands' work: the slot's value, taken out (the slot is left empty).
std::optional<std::string> take_pending_browser_download(const engine::AppState& state);
std::optional<std::string> take_pending_browser_error(const engine::AppState& state);

}  // namespace tvl::browser
