#include "engine/destinations.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "db/download_store.hpp"
#include "engine/file_names.hpp"
#include "engine/move_download.hpp"
#include "engine/segments.hpp"

namespace tvl::engine {
namespace {

static_assert(PART_FILE_INFIX.size() + 3 + MOVE_COPY_SUFFIX.size() <= SIDE_FILE_SUFFIX_BYTES &&
                  TEMP_FILE_SUFFIX.size() + MOVE_COPY_SUFFIX.size() <= SIDE_FILE_SUFFIX_BYTES,
              "the program's files beside a download must fit the name limit");

std::string target_key(std::string_view path_text) {
  return text::ascii_lower(std::filesystem::path(path_text).lexically_normal().string());
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // A dangling link counts: writing through it would create a file somewhere else.
  const auto st = std::filesystem::symlink_status(p, ec);
  return std::filesystem::exists(st);
}

bool part_file_in_folder(const std::filesystem::path& target) {
  const std::string prefix = target.filename().string() + std::string(PART_FILE_INFIX);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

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

}  // namespace

ReservedTargets::ReservedTargets(std::span<const std::string> save_paths) {
  for (const auto& p : save_paths) add(p);
}

void ReservedTargets::add(std::string_view save_path) {
  if (!save_path.empty()) keys_.insert(target_key(save_path));
}

bool ReservedTargets::conflicts(const std::filesystem::path& target) const {
  if (keys_.empty()) return false;
  const std::string key = target_key(target.string());
  if (keys_.contains(key)) return true;
  // The target would be a part or temporary file of a reserved download ...
  const std::string part_infix(PART_FILE_INFIX);
  if (const std::size_t at = key.rfind(part_infix);
      at != std::string::npos && keys_.contains(key.substr(0, at)))
    return true;
  if (key.ends_with(TEMP_FILE_SUFFIX) && keys_.contains(key.substr(0, key.size() - TEMP_FILE_SUFFIX.size())))
    return true;
  // ... or a reserved download is a part or temporary file of the target.
  if (keys_.contains(key + std::string(TEMP_FILE_SUFFIX))) return true;
  const std::string part_prefix = key + part_infix;
  const auto it = keys_.lower_bound(part_prefix);
  return it != keys_.end() && it->starts_with(part_prefix);
}

bool destination_taken(const std::filesystem::path& target, const ReservedTargets& reserved) {
  if (path_exists(target)) return true;
  if (part_file_in_folder(target)) return true;
  if (path_exists(temp_file_path(target.string()))) return true;
  return reserved.conflicts(target);
}

std::filesystem::path unique_destination(const std::filesystem::path& folder, std::string_view name,
                                         const ReservedTargets& reserved) {
  const std::string n = sanitized_or_fallback(name);
  std::filesystem::path candidate = folder / n;
  if (!destination_taken(candidate, reserved)) return candidate;

  NameParts parts = split_file_name(n);
  if (parts.stem.empty()) parts.stem = "download";
  for (int k = 1; k <= 9999; ++k) {
    candidate = folder / fitted_file_name(parts.stem, " (" + std::to_string(k) + ")", parts.extension);
    if (!destination_taken(candidate, reserved)) return candidate;
  }
  return folder / fitted_file_name(parts.stem, "-" + new_uuid_v4(), std::nullopt);
}

std::string candidate_name_prefix(std::string_view name) {
  const std::string n = sanitized_or_fallback(name);
  NameParts parts = split_file_name(n);
  if (parts.stem.empty()) parts.stem = "download";
  // The numbered names cut the stem the more the longer their number is.
  std::string prefix = n;
  for (const char* number : {" (1)", " (9999)"}) {
    const std::string other = fitted_file_name(parts.stem, number, parts.extension);
    prefix.resize(static_cast<std::size_t>(std::ranges::mismatch(prefix, other).in1 - prefix.begin()));
  }
  if (prefix.size() > NAME_PREFIX_BYTES) prefix.resize(NAME_PREFIX_BYTES);
  return prefix;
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
  TVL_TRY_ASSIGN(const auto rows, db::load_save_paths_by_name(db_path, candidate_name_prefix(name)));
  std::vector<std::string> stored;
  stored.reserve(rows.size());
  for (const auto& [id, save_path] : rows) stored.push_back(save_path);
  reservation.path_ = TargetRegistry::instance().pick(reservation.ticket_, folder, name, stored);
  return reservation;
}

}  // namespace tvl::engine
