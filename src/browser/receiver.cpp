#include "browser/receiver.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "browser/data_dir.hpp"
#include "browser/handoff/transfers.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/no_replace_rename.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/user_folder.hpp"
#include "common/uuid.hpp"
#include "engine/categories.hpp"
#include "engine/create_download.hpp"
#include "engine/destinations.hpp"
#include "engine/file_names.hpp"
#include "platform/private_files.hpp"
#include "settings/settings.hpp"

namespace tvl::browser {

namespace fs = std::filesystem;

namespace {

void emit(const engine::AppState& state, std::string_view event, const std::string& payload) {
  if (state.app) (void)state.app->emit(event, payload);
}

std::string file_name_text(const fs::path& path) {
  std::string name = path.filename().string();
  if (!text::is_valid_utf8(name)) return std::string(IMPORT_FALLBACK_NAME);
  return name;
}

// The browser's file goes to its target without ever replacing a file that appeared there
// meanwhile; where it cannot be renamed it is copied and the original removed.
Status move_into_place(const BrowserTransferFile& from, const fs::path& to) {
  if (!rename_without_replacing_at(from.folder.fd(), from.name.c_str(), AT_FDCWD, to.c_str())) {
    // The part file was private to the data folder; as the user's download it takes the umask's mode.
    if (const auto moved = files::open_regular(to, O_RDONLY))
      (void)::fchmod(moved->get(), platform::user_file_mode());
    return {};
  }
  TVL_TRY(with_context(copy_file_at(from.folder.fd(), from.name, to), std::string(IMPORT_COPY_FAILED)));
  (void)from.folder.remove(from.name);
  return {};
}

std::optional<std::string> take(const std::shared_ptr<engine::PendingSlot>& slot) {
  if (!slot) return std::nullopt;
  return slot->take();
}

}  // namespace

Result<BrowserTransferFile> browser_transfer_file(const fs::path& data_dir, std::string_view temp_path) {
  const auto unavailable = [] { return fail(std::string(IMPORT_FILE_UNAVAILABLE)); };
  if (temp_path.empty() || text::has_control_character(temp_path)) return unavailable();
  const fs::path path(temp_path);
  if (!path.is_absolute()) return unavailable();
  for (const auto& part : path) {
    if (part == "..") return unavailable();
  }
  std::string name = path.filename().string();
  if (name.size() <= BROWSER_TRANSFER_PART_SUFFIX.size() || !name.ends_with(BROWSER_TRANSFER_PART_SUFFIX))
    return unavailable();
  // The folder is opened without following a link: in place of the folder, a link could lead any
  // file of the user here.
  auto folder = HandoffFolder::open(data_dir / BROWSER_TRANSFERS_DIR_NAME, false);
  if (!folder) return unavailable();
  // The request names a file directly in that very folder, however its path is spelled.
  struct stat here {
  }, named{}, file{};
  if (::fstat(folder->fd(), &here) != 0 || ::stat(path.parent_path().c_str(), &named) != 0 ||
      here.st_dev != named.st_dev || here.st_ino != named.st_ino)
    return unavailable();
  // A link is refused whatever it points at.
  if (::fstatat(folder->fd(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode))
    return unavailable();
  return BrowserTransferFile{std::move(*folder), std::move(name)};
}

Result<db::DownloadRecord> import_browser_file(const engine::AppState& state, const fs::path& data_dir,
                                               const NativeInboxMessage& message) {
  if (!message.temp_path) return fail(std::string(IMPORT_MISSING_TEMP_PATH));
  // Either of these becomes the download's address.
  if (message.source_url) TVL_TRY(text::refuse_control_characters(*message.source_url, "source_url"));
  if (message.referrer) TVL_TRY(text::refuse_control_characters(*message.referrer, "referrer"));
  TVL_TRY_ASSIGN(const BrowserTransferFile source, browser_transfer_file(data_dir, *message.temp_path));

  std::string name(IMPORT_FALLBACK_NAME);
  if (message.filename) {
    std::string sanitized = engine::sanitize_file_name(*message.filename);
    if (!engine::is_blank_text(sanitized)) name = std::move(sanitized);
  }
  std::optional<std::string_view> content_type;
  if (message.content_type) content_type = *message.content_type;
  const std::string category = engine::categorize_download(name, content_type);

  const settings::AppSettings settings = settings::settings_snapshot(*state.settings);
  const fs::path folder = engine::download_folder(std::nullopt, settings, category);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message()).context(std::string(IMPORT_CREATE_DIRECTORY)));

  // Held until the row exists, so that a download created meanwhile picks another name.
  TVL_TRY_ASSIGN(auto target, engine::reserve_unique_destination(state.db_path, folder, name));
  TVL_TRY(move_into_place(source, target.path()));
  const std::uint64_t length = fs::file_size(target.path(), ec);
  if (ec) return fail(ec.message());

  db::DownloadRecord record;
  record.id = new_uuid_v4();
  if (message.source_url) {
    record.url = *message.source_url;
  } else if (message.referrer) {
    record.url = *message.referrer;
  } else {
    record.url = std::string(IMPORT_FALLBACK_URL);
  }
  record.filename = file_name_text(target.path());
  record.save_path = target.path().string();
  record.category = category;
  record.status = std::string(engine::STATUS_COMPLETED);
  record.total_size = length;
  record.downloaded = length;
  record.speed_bps = 0;
  record.connections = 1;
  record.accept_ranges = false;
  record.error = std::nullopt;
  record.created_at = now_rfc3339();
  record.updated_at = record.created_at;

  TVL_TRY(db::insert_download(state.db_path, record));
  target.row_inserted();

  const std::string payload = db::serialize_download_record(record);
  emit(state, engine::DOWNLOAD_CREATED_EVENT, payload);
  emit(state, engine::DOWNLOAD_UPDATED_EVENT, payload);
  return record;
}

std::optional<std::string> take_pending_browser_download(const engine::AppState& state) {
  return take(state.pending_browser_download);
}

std::optional<std::string> take_pending_browser_error(const engine::AppState& state) {
  return take(state.pending_browser_error);
}

BrowserInbox::BrowserInbox(engine::AppState state, fs::path data_dir, ShowMainWindow show_main_window)
    : state_(std::move(state)),
      data_dir_(std::move(data_dir)),
      inbox_(inbox_folder(data_dir_)),
      results_(inbox_results_folder(data_dir_)),
      show_main_window_(std::move(show_main_window)) {}

void BrowserInbox::prepare() const {
  (void)platform::create_private_folders(inbox_);
  (void)platform::create_private_folders(results_);
  // Transfers that a browser abandoned would otherwise stay for good.
  remove_stale_transfers(data_dir_ / BROWSER_TRANSFERS_DIR_NAME);
}

void BrowserInbox::run_pass() {
  // Opened afresh each pass: a folder the host made again is used, one replaced by a link is not.
  auto inbox = HandoffFolder::open(inbox_, false);
  if (!inbox) return;
  auto listing = inbox->list();
  if (!listing) return;
  std::set<std::string> listed;
  for (const auto& name : listing->names) {
    const auto stem = handoff_file_stem(name);
    if (!stem) continue;
    if (stem->empty() || !text::is_valid_utf8(*stem)) {
      (void)inbox->remove(name);
      continue;
    }
    listed.insert(*stem);
    if (answered_undeleted_.contains(*stem)) {
      if (inbox->remove(name)) answered_undeleted_.erase(*stem);
      continue;
    }
    // The host takes back a request it gave up on; nobody waits for its answer.
    if (!inbox->has_entry(name)) continue;
    handle_request(*inbox, name, *stem);
  }
  // A request that went away by other means (the host gave up) is forgotten.
  if (listing->complete)
    std::erase_if(answered_undeleted_, [&](const std::string& s) { return !listed.contains(s); });
}

void BrowserInbox::handle_request(const HandoffFolder& inbox, const std::string& name,
                                  const std::string& stem) {
  HandoffResult result = HandoffResult::failure(std::string(HANDOFF_UNREADABLE_REQUEST));
  if (auto message = read_inbox_message(inbox, name)) {
    try {
      result =
          message->type == HandoffType::AddDownload ? handle_add_download(*message) : handle_import(*message);
    } catch (const std::exception& e) {
      result = HandoffResult::failure(e.what());
    }
  }
  (void)write_handoff_result(results_, stem, result);
  if (!inbox.remove(name)) answered_undeleted_.insert(stem);
}

HandoffResult BrowserInbox::handle_add_download(const NativeInboxMessage& message) {
  if (!message.url) return HandoffResult::failure(std::string(HANDOFF_MISSING_URL));
  // The server names the file, so the browser side may not aim it where the desktop reads settings
  // or starts programs; the browser keeps its download instead.
  if (message.save_dir && !engine::is_blank_text(*message.save_dir)) {
    if (auto outside = check_outside_user_settings(*message.save_dir, engine::SAVE_FOLDER_WHAT); !outside)
      return HandoffResult::create_failure(outside.error().outer(), true);
  }
  engine::CreateDownloadRequest request;
  request.url = *message.url;
  request.save_dir = message.save_dir;
  request.connections = message.connections;
  request.requested_name = message.filename;
  request.headers = engine::RequestHeaders{message.referrer, message.user_agent, message.cookie_header};
  request.strict = message.strict_download;
  auto created = engine::create_download(state_, request);
  if (!created) {
    const std::string text = created.error().outer();
    // A strict hand-off falls back to the browser, which then downloads the file itself.
    if (!message.strict_download) report_failure(text);
    return HandoffResult::create_failure(text, message.strict_download);
  }
  report_success(*created);
  return HandoffResult::success(created->id, created->filename, created->total_size);
}

HandoffResult BrowserInbox::handle_import(const NativeInboxMessage& message) {
  auto imported = import_browser_file(state_, data_dir_, message);
  if (!imported) {
    const std::string text = imported.error().outer();
    report_failure(text);
    return HandoffResult::failure(text);
  }
  report_success(*imported);
  return HandoffResult::success(imported->id, imported->filename, imported->total_size);
}

void BrowserInbox::report_success(const db::DownloadRecord& record) {
  if (state_.pending_browser_download) state_.pending_browser_download->put(record.id);
  emit(state_, BROWSER_DOWNLOAD_READY_EVENT, db::serialize_download_record(record));
  if (show_main_window_ && state_.app) show_main_window_(*state_.app);
}

void BrowserInbox::report_failure(const std::string& text) {
  if (state_.pending_browser_error) state_.pending_browser_error->put(text);
  emit(state_, BROWSER_DOWNLOAD_ERROR_EVENT, json::dump_compact(json::Json(text)));
}

void watch_browser_inbox(engine::AppState state, ShowMainWindow show_main_window) {
  auto data_dir = app_data_dir();
  if (!data_dir) return;
  BrowserInbox inbox(std::move(state), std::move(*data_dir), std::move(show_main_window));
  inbox.prepare();
  for (;;) {
    try {
      inbox.run_pass();
    } catch (...) {
      // Nothing ends the receiver; the next pass starts over.
    }
    std::this_thread::sleep_for(INBOX_PASS_PAUSE);
  }
}

}  // namespace tvl::browser
