/*
 * Turns a URL into a queued download row. The URL is checked and probed, and the file is named and
 * categorized. Then either the probe's fresh link is reattached to a stopped row that already
 * holds parts of the same file, or a new destination is reserved and a new row is inserted. Both
 * paths store any non-empty request headers under the row's id, emit the row as an event and run
 * the scheduler. check_same_version guards reattachment, so parts fetched for another encoding or
 * validator are never continued.
 */
#include "engine/create_download.hpp"

#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "common/time.hpp"
#include "common/user_folder.hpp"
#include "common/uuid.hpp"
#include "engine/categories.hpp"
#include "engine/destinations.hpp"
#include "engine/file_names.hpp"
#include "engine/response_headers.hpp"
#include "engine/scheduler.hpp"
#include "engine/segments.hpp"
#include "engine/signed_links.hpp"
#include "engine/url.hpp"
#include "settings/settings.hpp"

namespace tvl::engine {
namespace {

// True only when the referer, user agent or cookie holds a non-empty value, so a set of empty
// strings is never stored.
bool has_header_value(const std::optional<RequestHeaders>& headers) {
  if (!headers) return false;
  const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  return present(headers->referer) || present(headers->user_agent) || present(headers->cookie_header);
}

// Replaces any headers stored earlier under the same id; nothing is stored when the state has no
// header map.
void store_request_headers(const AppState& state, const std::string& id,
                           const std::optional<RequestHeaders>& headers) {
  if (has_header_value(headers) && state.request_headers)
    state.request_headers->insert_or_assign(id, *headers);
}

void emit_record(const AppState& state, std::string_view event, const db::DownloadRecord& record) {
  if (state.app) (void)state.app->emit(event, db::serialize_download_record(record));
}

// An empty or non-UTF-8 name becomes FALLBACK_FILE_NAME, so the record's filename is always text,
// while save_path keeps the real path.
std::string file_name_text(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return std::string(FALLBACK_FILE_NAME);
  return name;
}

}  // namespace

// Encodings must match, absence included: none stored against gzip now fails with
// "Content-Encoding none before, gzip now)". Validators are compared only when both sides have
// one, so a missing validator on either side passes.
Status check_same_version(const AppState& state, const std::string& id, const ProbeResult& probe) {
  // Parts fetched in one coding are not the bytes the link sends in another.
  TVL_TRY_ASSIGN(const auto coding, db::load_download_encoding(state.db_path, id));
  if (coding != probe.content_encoding)
    return fail(std::string(OTHER_VERSION_PREFIX) + "Content-Encoding " + coding.value_or("none") +
                " before, " + probe.content_encoding.value_or("none") + " now)");
  TVL_TRY_ASSIGN(const auto stored, db::load_download_validator(state.db_path, id));
  if (!stored || !probe.validator || same_validator(*stored, *probe.validator)) return {};
  return fail(std::string(OTHER_VERSION_PREFIX) + validator_change(*stored, *probe.validator) + ")");
}

// The version check runs before anything is written. The row is then reloaded so that the emitted
// event shows what the store holds, and a row deleted in the meantime gives vanished_message.
Result<db::DownloadRecord> attach_fresh_source(const AppState& state, const std::string& id,
                                               const ProbeResult& probe,
                                               const std::optional<RequestHeaders>& headers,
                                               std::string_view vanished_message) {
  TVL_TRY(check_same_version(state, id, probe));
  TVL_TRY(db::update_download_source(state.db_path, id, probe.final_url, probe.total_size, true,
                                     probe.validator, probe.other_validator));
  store_request_headers(state, id, headers);
  TVL_TRY_ASSIGN(auto reloaded, db::load_download(state.db_path, id));
  if (!reloaded) return fail(std::string(vanished_message));
  emit_record(state, DOWNLOAD_UPDATED_EVENT, *reloaded);
  schedule_queued_downloads(state);
  return std::move(*reloaded);
}

Result<std::optional<db::DownloadRecord>> find_reattach_candidate(const AppState& state,
                                                                  const ProbeResult& probe,
                                                                  std::string_view name) {
  const auto identity = signed_link_identity(probe.final_url);
  const std::string key = download_name_key(name);
  // Candidates are chosen by exact size, so a probe without a total size can match nothing.
  if (!probe.total_size) return std::optional<db::DownloadRecord>();
  // The store picks the stopped rows of this size with ranges, in the list's order; the tests
  // below are the ones it cannot make.
  TVL_TRY_ASSIGN(const auto rows, db::load_reattach_candidates(state.db_path, *probe.total_size));
  for (const auto& row : rows) {
    const bool paused = row.status == STATUS_PAUSED;
    // Queuing a download whose files are being moved would start it on files in transit.
    if (state.moving_ids && state.moving_ids->contains(row.id)) continue;
    if (!is_signed_temporary_url(row.url)) continue;
    // A row that is not paused qualifies only if it failed with an expired-link error for its own
    // URL.
    if (!paused && !is_expired_link_error(row.url, row.error.value_or(""))) continue;
    const auto row_identity = signed_link_identity(row.url);
    // The same object when both signed links yield an identity and the two are equal; otherwise
    // the file name keys must be equal.
    const bool same_object = identity && row_identity && *identity == *row_identity;
    if (!same_object && download_name_key(row.filename) != key) continue;
    const auto bytes = existing_segment_bytes(state.db_path, row.id);
    // A row with no stored segment bytes, or with none counted, has nothing to resume from.
    if (!bytes || *bytes == 0) continue;
    // Parts of another version of the file are no start for this one.
    if (!check_same_version(state, row.id, probe)) continue;
    return std::optional<db::DownloadRecord>(row);
  }
  return std::optional<db::DownloadRecord>();
}

Result<db::DownloadRecord> create_download(const AppState& state, const CreateDownloadRequest& request) {
  if (auto plain = text::refuse_control_characters(request.url, "URL"); !plain)
    return fail(std::move(plain.error()).context(std::string(INVALID_URL_MESSAGE)));
  auto url = parse_url(request.url);
  if (!url) return fail(std::move(url.error()).context(std::string(INVALID_URL_MESSAGE)));
  // Only http and https are accepted; anything else is refused before any request is made.
  if (url->scheme != "http" && url->scheme != "https") return fail(std::string(UNSUPPORTED_SCHEME_MESSAGE));
  // Before the probe: a folder that will be refused is not worth a request to the server.
  if (request.save_dir && !is_blank_text(*request.save_dir))
    TVL_TRY(check_user_folder(*request.save_dir, state.data_dir, SAVE_FOLDER_WHAT));

  TVL_TRY_ASSIGN(const ProbeResult probe, probe_url(state, request.url, request.headers, request.strict));

  // In strict mode, a response that is not an attachment and looks like a web page is refused.
  if (request.strict && !probe.is_attachment && looks_like_web_page(probe.content_type, probe.filename))
    return fail(std::string(WEB_PAGE_MESSAGE));

  // One snapshot, so the folder and the connection count are chosen from the same settings.
  const settings::AppSettings settings = settings::settings_snapshot(*state.settings);
  const std::string name = choose_download_name(probe.filename, request.requested_name);
  const std::string category = categorize_download(name, probe.content_type);

  // Reattachment is tried only when the server accepts ranges. A match returns the existing row,
  // and no folder, destination or new row is made.
  if (probe.accept_ranges) {
    TVL_TRY_ASSIGN(const auto candidate, find_reattach_candidate(state, probe, name));
    if (candidate)
      return attach_fresh_source(state, candidate->id, probe, request.headers, REATTACH_VANISHED_MESSAGE);
  }

  const std::filesystem::path folder = download_folder(request.save_dir, settings, category);
  std::error_code ec;
  // With an error_code, a folder that already exists is not an error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message()).context(std::string(CREATE_DIRECTORY_MESSAGE)));

  TVL_TRY_ASSIGN(auto target, reserve_unique_destination(state.db_path, folder, name));

  db::DownloadRecord record;
  record.id = new_uuid_v4();
  record.url = probe.final_url;
  record.filename = file_name_text(target.path());
  record.save_path = target.path().string();
  record.category = category;
  record.status = std::string(STATUS_QUEUED);
  record.total_size = probe.total_size;
  record.downloaded = 0;
  record.speed_bps = 0;
  record.connections = choose_connections(request.connections, settings.default_connections, probe.total_size,
                                          probe.accept_ranges);
  record.accept_ranges = probe.accept_ranges;
  record.error = std::nullopt;
  record.created_at = now_rfc3339();
  record.updated_at = record.created_at;

  TVL_TRY(db::insert_download(state.db_path, record, probe.validator, probe.content_encoding,
                              probe.other_validator));
  // Called only after the insert succeeds; a failed insert returns early without this call.
  target.row_inserted();

  store_request_headers(state, record.id, request.headers);
  emit_record(state, DOWNLOAD_CREATED_EVENT, record);
  schedule_queued_downloads(state);
  return record;
}

// A shorter form with no headers or requested name; every other field keeps
// CreateDownloadRequest's defaults.
Result<db::DownloadRecord> add_download(const AppState& state, std::string url,
                                        std::optional<std::string> save_dir,
                                        std::optional<std::uint64_t> connections) {
  CreateDownloadRequest request;
  request.url = std::move(url);
  request.save_dir = std::move(save_dir);
  request.connections = connections;
  return create_download(state, request);
}

}  // namespace tvl::engine
