#include "engine/create_download.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/time.hpp"
#include "common/user_folder.hpp"
#include "common/uuid.hpp"
#include "engine/categories.hpp"
#include "engine/file_names.hpp"
#include "engine/response_headers.hpp"
#include "engine/scheduler.hpp"
#include "engine/segments.hpp"
#include "engine/signed_links.hpp"
#include "engine/url.hpp"
#include "settings/settings.hpp"

namespace tvl::engine {
namespace {

// Targets of creations in this process whose rows are not yet visible to every other creation.
// A creation takes a ticket before it reads the stored rows. A target stays reserved while its
// creation runs and, after its row was inserted, until every creation that took its ticket
// before the insert has picked its own target (those may have read the rows too early).
class TargetRegistry {
 public:
  static TargetRegistry& instance() {
    static TargetRegistry registry;
    return registry;
  }

  std::uint64_t begin() {
    std::lock_guard lock(mu_);
    const std::uint64_t ticket = ++last_ticket_;
    in_flight_.emplace(ticket, std::string());
    return ticket;
  }

  std::filesystem::path pick(std::uint64_t ticket, const std::filesystem::path& folder, std::string_view name,
                             const std::vector<std::string>& stored_paths) {
    // Choosing and reserving happen under one hold, so two creations never pick the same target.
    // The section makes only quick file-system tests.
    std::lock_guard lock(mu_);
    ReservedTargets taken(stored_paths);
    for (const auto& [t, path] : in_flight_) taken.add(path);
    for (const auto& [mark, path] : settled_) taken.add(path);
    std::filesystem::path target = unique_destination(folder, name, taken);
    in_flight_[ticket] = target.string();
    return target;
  }

  void finish(std::uint64_t ticket, bool inserted) {
    std::lock_guard lock(mu_);
    auto it = in_flight_.find(ticket);
    if (it == in_flight_.end()) return;
    if (inserted && !it->second.empty()) settled_.emplace_back(last_ticket_, std::move(it->second));
    in_flight_.erase(it);
    const std::uint64_t oldest =
        in_flight_.empty() ? std::numeric_limits<std::uint64_t>::max() : in_flight_.begin()->first;
    std::erase_if(settled_, [&](const auto& entry) { return entry.first < oldest; });
  }

 private:
  std::mutex mu_;
  std::uint64_t last_ticket_ = 0;
  std::map<std::uint64_t, std::string> in_flight_;  // ticket -> reserved target (empty: none yet)
  // (last ticket handed out when the row was inserted, target): creations with a ticket up to
  // the mark may not see the row.
  std::vector<std::pair<std::uint64_t, std::string>> settled_;
};

bool has_header_value(const std::optional<RequestHeaders>& headers) {
  if (!headers) return false;
  const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  return present(headers->referer) || present(headers->user_agent) || present(headers->cookie_header);
}

void store_request_headers(const AppState& state, const std::string& id,
                           const std::optional<RequestHeaders>& headers) {
  if (has_header_value(headers) && state.request_headers)
    state.request_headers->insert_or_assign(id, *headers);
}

void emit_record(const AppState& state, std::string_view event, const db::DownloadRecord& record) {
  if (state.app) (void)state.app->emit(event, db::serialize_download_record(record));
}

std::string file_name_text(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return std::string(FALLBACK_FILE_NAME);
  return name;
}

}  // namespace

Result<db::DownloadRecord> attach_fresh_source(const AppState& state, const std::string& id,
                                               const ProbeResult& probe,
                                               const std::optional<RequestHeaders>& headers,
                                               std::string_view vanished_message) {
  TVL_TRY(db::update_download_source(state.db_path, id, probe.final_url, probe.total_size, true));
  store_request_headers(state, id, headers);
  TVL_TRY_ASSIGN(auto reloaded, db::load_download(state.db_path, id));
  if (!reloaded) return fail(std::string(vanished_message));
  emit_record(state, DOWNLOAD_UPDATED_EVENT, *reloaded);
  schedule_queued_downloads(state);
  return std::move(*reloaded);
}

TargetReservation::TargetReservation(TargetReservation&& other) noexcept
    : ticket_(std::exchange(other.ticket_, 0)), path_(std::move(other.path_)), inserted_(other.inserted_) {}

TargetReservation& TargetReservation::operator=(TargetReservation&& other) noexcept {
  if (this != &other) {
    release();
    ticket_ = std::exchange(other.ticket_, 0);
    path_ = std::move(other.path_);
    inserted_ = other.inserted_;
  }
  return *this;
}

TargetReservation::~TargetReservation() {
  release();
}

void TargetReservation::release() {
  if (ticket_ != 0) TargetRegistry::instance().finish(std::exchange(ticket_, 0), inserted_);
}

Result<TargetReservation> reserve_unique_destination(const std::filesystem::path& db_path,
                                                     const std::filesystem::path& folder,
                                                     std::string_view name) {
  // The ticket comes first: a row inserted after it is read below, one inserted before it is
  // still reserved.
  TargetReservation reservation(TargetRegistry::instance().begin());
  TVL_TRY_ASSIGN(const auto rows, db::load_all_downloads(db_path));
  std::vector<std::string> stored;
  stored.reserve(rows.size());
  for (const auto& row : rows) stored.push_back(row.save_path);
  reservation.path_ = TargetRegistry::instance().pick(reservation.ticket_, folder, name, stored);
  return reservation;
}

Result<std::optional<db::DownloadRecord>> find_reattach_candidate(const AppState& state,
                                                                  const ProbeResult& probe,
                                                                  std::string_view name) {
  const auto identity = signed_link_identity(probe.final_url);
  const std::string key = download_name_key(name);
  TVL_TRY_ASSIGN(const auto rows, db::load_all_downloads(state.db_path));
  for (const auto& row : rows) {
    const bool paused = row.status == STATUS_PAUSED;
    if (!paused && row.status != STATUS_FAILED) continue;
    if (!row.total_size || row.total_size != probe.total_size) continue;
    if (!row.accept_ranges) continue;
    // Queuing a download whose files are being moved would start it on files in transit.
    if (state.moving_ids && state.moving_ids->contains(row.id)) continue;
    if (!is_signed_temporary_url(row.url)) continue;
    if (!paused && !is_expired_link_error(row.url, row.error.value_or(""))) continue;
    const auto row_identity = signed_link_identity(row.url);
    const bool same_object = identity && row_identity && *identity == *row_identity;
    if (!same_object && download_name_key(row.filename) != key) continue;
    const auto bytes = existing_segment_bytes(state.db_path, row.id);
    if (!bytes || *bytes == 0) continue;
    return std::optional<db::DownloadRecord>(row);
  }
  return std::optional<db::DownloadRecord>();
}

Result<db::DownloadRecord> create_download(const AppState& state, const CreateDownloadRequest& request) {
  if (auto plain = text::refuse_control_characters(request.url, "URL"); !plain)
    return fail(std::move(plain.error()).context(std::string(INVALID_URL_MESSAGE)));
  auto url = parse_url(request.url);
  if (!url) return fail(std::move(url.error()).context(std::string(INVALID_URL_MESSAGE)));
  if (url->scheme != "http" && url->scheme != "https") return fail(std::string(UNSUPPORTED_SCHEME_MESSAGE));
  // Before the probe: a folder that will be refused is not worth a request to the server.
  if (request.save_dir && !is_blank_text(*request.save_dir))
    TVL_TRY(check_user_folder(*request.save_dir, state.data_dir, SAVE_FOLDER_WHAT));

  TVL_TRY_ASSIGN(const ProbeResult probe, probe_url(state, request.url, request.headers, request.strict));

  if (request.strict && !probe.is_attachment && looks_like_web_page(probe.content_type, probe.filename))
    return fail(std::string(WEB_PAGE_MESSAGE));

  const settings::AppSettings settings = settings::settings_snapshot(*state.settings);
  const std::string name = choose_download_name(probe.filename, request.requested_name);
  const std::string category = categorize_download(name, probe.content_type);

  if (probe.accept_ranges) {
    TVL_TRY_ASSIGN(const auto candidate, find_reattach_candidate(state, probe, name));
    if (candidate)
      return attach_fresh_source(state, candidate->id, probe, request.headers, REATTACH_VANISHED_MESSAGE);
  }

  const std::filesystem::path folder = download_folder(request.save_dir, settings, category);
  std::error_code ec;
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

  TVL_TRY(db::insert_download(state.db_path, record));
  target.row_inserted();

  store_request_headers(state, record.id, request.headers);
  emit_record(state, DOWNLOAD_CREATED_EVENT, record);
  schedule_queued_downloads(state);
  return record;
}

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
