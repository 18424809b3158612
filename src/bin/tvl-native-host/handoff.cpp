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
constexpr std::string_view DOWNLOAD_TIMEOUT =
    "TVL did not confirm the download within 35 seconds. The browser download was left untouched.";
constexpr std::string_view IMPORT_TIMEOUT =
    "TVL did not confirm the browser-generated file within 35 seconds";
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

constexpr std::array<std::string_view, 2> DESKTOP_EXECUTABLES = {"tovrel-download-manager.exe",
                                                                 "Tovrel Download Manager.exe"};

enum class Kind { Download, Import };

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

Json text_or_null(const Json& v) {
  return v.is_string() ? v : Json(nullptr);
}

Json meta_text(const Json& meta, std::string_view key) {
  if (!meta.is_object()) return nullptr;
  auto it = meta.find(key);
  return it == meta.end() ? Json(nullptr) : text_or_null(*it);
}

Status wait_and_reply(Kind kind, const std::filesystem::path& request, const std::filesystem::path& result,
                      bool launched) {
  for (int round = 0; round < HANDOFF_POLL_ROUNDS; ++round) {
    if (has_file_info(result)) {
      TVL_TRY_ASSIGN(std::string text, browser::read_file_bytes(result));
      if (!text::is_valid_utf8(text)) return fail(std::string(NOT_UTF8));
      unlink(result.c_str());
      auto parsed = parse_native_message(text);
      Json reply;
      if (kind == Kind::Import) {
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
  unlink(request.c_str());
  Json reply = failure_reply(kind == Kind::Download ? DOWNLOAD_TIMEOUT : IMPORT_TIMEOUT);
  if (kind == Kind::Download) reply[launched_key()] = launched;
  return send_native_message(reply);
}

struct HandoffFolders {
  std::filesystem::path inbox;
  std::filesystem::path results;
};

Result<HandoffFolders> prepare_folders() {
  TVL_TRY_ASSIGN(auto inbox, inbox_dir());
  TVL_TRY_ASSIGN(auto results, inbox_results_dir());
  for (const auto& dir : {inbox, results}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  return HandoffFolders{inbox, results};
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
  const std::string id = new_uuid_v4();
  TVL_TRY_ASSIGN(auto folders, prepare_folders());
  const auto result = browser::handoff_file_path(folders.results, id);
  // A stale answer under this name must not be taken for ours.
  unlink(result.c_str());
  TVL_TRY(browser::write_inbox_request(folders.inbox, id, download_message));
  const bool launched = launch_desktop_app();
  return wait_and_reply(Kind::Download, browser::handoff_file_path(folders.inbox, id), result, launched);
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
  request["temp_path"] = text::to_utf8_lossy(import.part_path.string());
  request["type"] = browser::HANDOFF_TYPE_IMPORT_BROWSER_FILE;
  TVL_TRY(browser::write_inbox_request(folders.inbox, id, request));
  unlink(import.meta_path.c_str());
  const bool launched = launch_desktop_app();
  return wait_and_reply(Kind::Import, browser::handoff_file_path(folders.inbox, id),
                        browser::handoff_file_path(folders.results, id), launched);
}

}  // namespace tvl::native_host
