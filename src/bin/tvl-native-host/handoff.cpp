/*
 * Passes a download or an import request from the extension to the desktop application through
 * files. It writes the request into the inbox folder under a name made from a new UUID and starts
 * the desktop executable found beside the host. It then polls the results folder for a file with
 * the same name and relays its JSON as the reply. Both hand_off_and_wait overloads share
 * prepare_folders and wait_and_reply and differ only in how the request is built. If no answer
 * arrives in time, the request is removed and a timeout reply is sent.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bin/tvl-native-host/host.hpp"
#include "browser/handoff/file_io.hpp"
#include "browser/handoff/handoff_files.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/executable.hpp"
#include "platform/spawn.hpp"

namespace tvl::native_host {
namespace {

constexpr std::string_view UNREADABLE_HANDOFF_RESULT = "TVL returned an unreadable handoff result";
constexpr std::string_view UNREADABLE_IMPORT_RESULT = "TVL returned an unreadable import result";
// 700 poll rounds of 50 ms give the 35 seconds named in both timeout texts.
constexpr std::string_view DOWNLOAD_TIMEOUT =
    "TVL did not confirm the download within 35 seconds. The browser download was left untouched.";
constexpr std::string_view IMPORT_TIMEOUT =
    "TVL did not confirm the browser-generated file within 35 seconds";
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

constexpr std::array<std::string_view, 2> DESKTOP_EXECUTABLES = {"tovrel-download-manager.exe",
                                                                 "Tovrel Download Manager.exe"};

enum class Kind { Download, Import };

// Succeeds for anything at the path, a folder included.
bool has_file_info(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

Json failure_reply(std::string_view error) {
  Json reply = Json::object();
  reply["error"] = error;
  reply["ok"] = false;
  return reply;
}

// The receiver would refuse the request unread, and the browser's fallback with it: the host writes
// nothing, starts nothing, and lets the browser keep its download.
Status reply_too_large() {
  Json reply = failure_reply(browser::HANDOFF_REQUEST_TOO_LARGE);
  reply["fallback_to_browser"] = true;
  reply[launched_key()] = false;
  return send_native_message(reply);
}

// Any non-string value, numbers and objects included, is sent on as null.
Json text_or_null(const Json& v) {
  return v.is_string() ? v : Json(nullptr);
}

// A meta that is no object, or that lacks the key, gives null.
Json meta_text(const Json& meta, std::string_view key) {
  if (!meta.is_object()) return nullptr;
  auto it = meta.find(key);
  return it == meta.end() ? Json(nullptr) : text_or_null(*it);
}

struct HandoffFolders {
  browser::HandoffFolder inbox;
  browser::HandoffFolder results;
};

Result<HandoffFolders> prepare_folders() {
  TVL_TRY_ASSIGN(auto inbox_path, inbox_dir());
  TVL_TRY_ASSIGN(auto results_path, inbox_results_dir());
  // Neither folder is used through a link, so nothing is written or read elsewhere.
  TVL_TRY_ASSIGN(auto inbox, browser::HandoffFolder::open(inbox_path, true));
  TVL_TRY_ASSIGN(auto results, browser::HandoffFolder::open(results_path, true));
  return HandoffFolders{std::move(inbox), std::move(results)};
}

Status wait_and_reply(Kind kind, const HandoffFolders& folders, const std::string& id, bool launched) {
  const std::string name = browser::handoff_file_name(id);
  // Each round checks once and then sleeps, so a result written just after the last check is not
  // seen.
  for (int round = 0; round < HANDOFF_POLL_ROUNDS; ++round) {
    if (folders.results.has_entry(name)) {
      TVL_TRY_ASSIGN(std::string text, folders.results.read_file(name));
      // Text that is not UTF-8 ends the wait with an error rather than a reply.
      if (!text::is_valid_utf8(text)) return fail(std::string(NOT_UTF8));
      (void)folders.results.remove(name);
      auto parsed = parse_native_message(text);
      Json reply;
      if (kind == Kind::Import) {
        // Imports and downloads differ here only in the message used for an unreadable result.
        reply = import_result_reply(parsed);
      } else {
        reply = parsed ? std::move(*parsed) : failure_reply(UNREADABLE_HANDOFF_RESULT);
      }
      // Only objects tell the extension whether the application was started; other values pass unchanged.
      if (reply.is_object()) reply[launched_key()] = launched;
      return send_native_message(reply);
    }
    host_poll_sleep();
  }
  (void)folders.inbox.remove(name);
  Json reply = failure_reply(kind == Kind::Download ? DOWNLOAD_TIMEOUT : IMPORT_TIMEOUT);
  // Only the download timeout reports launched; the import timeout reply lacks that key.
  if (kind == Kind::Download) reply[launched_key()] = launched;
  return send_native_message(reply);
}

}  // namespace

Result<std::filesystem::path> inbox_dir() {
  TVL_TRY_ASSIGN(auto dir, local_data_dir());
  return browser::inbox_folder(dir);
}

Result<std::filesystem::path> inbox_results_dir() {
  TVL_TRY_ASSIGN(auto dir, local_data_dir());
  return browser::inbox_results_folder(dir);
}

void host_poll_sleep() {
  std::this_thread::sleep_for(std::chrono::milliseconds(HANDOFF_POLL_INTERVAL_MS));
}

// Tries the names in order. A name with no file is skipped, and a failed spawn moves on to the
// next name. The first successful spawn gives true.
bool launch_desktop_app() {
  auto self = platform::current_executable_path();
  if (!self) return false;
  const auto dir = self->parent_path();
  if (dir.empty()) return false;
  for (auto name : DESKTOP_EXECUTABLES) {
    auto candidate = dir / platform::executable_file_name(name);
    if (!has_file_info(candidate)) continue;
    if (platform::spawn_detached(candidate)) return true;
  }
  return false;
}

Json import_result_reply(const Result<Json>& parsed) {
  if (parsed) return *parsed;
  return failure_reply(UNREADABLE_IMPORT_RESULT);
}

Status hand_off_and_wait(const Json& download_message) {
  // Checked before any folder is opened or file written, so an oversized request leaves nothing
  // behind.
  if (!browser::inbox_request_fits(download_message)) return reply_too_large();
  const std::string id = new_uuid_v4();
  TVL_TRY_ASSIGN(auto folders, prepare_folders());
  // A stale answer under this name must not be taken for ours.
  (void)folders.results.remove(browser::handoff_file_name(id));
  TVL_TRY(browser::write_inbox_request(folders.inbox, id, download_message));
  // The request is already on disk when the application is started.
  const bool launched = launch_desktop_app();
  return wait_and_reply(Kind::Download, folders, id, launched);
}

Status hand_off_and_wait(const ImportHandoff& import) {
  const std::string id = new_uuid_v4();
  TVL_TRY_ASSIGN(auto folders, prepare_folders());
  Json request = Json::object();
  request["content_type"] = meta_text(import.meta, "content_type");
  request["filename"] = meta_text(import.meta, "filename");
  request["referrer"] = meta_text(import.meta, "referrer");
  request["source"] = text_or_null(import.source);
  request["source_url"] = meta_text(import.meta, "source_url");
  // The part file stays where it is; the application gets its path here.
  request["temp_path"] = text::to_utf8_lossy(import.part_path.string());
  request["type"] = browser::HANDOFF_TYPE_IMPORT_BROWSER_FILE;
  // The size is checked after the request is built, because the copied meta fields count toward
  // it.
  if (!browser::inbox_request_fits(request)) return reply_too_large();
  TVL_TRY(browser::write_inbox_request(folders.inbox, id, request));
  (void)import.transfers.remove(import.meta_name);
  const bool launched = launch_desktop_app();
  return wait_and_reply(Kind::Import, folders, id, launched);
}

}  // namespace tvl::native_host
