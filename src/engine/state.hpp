#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "engine/http_client.hpp"
#include "engine/request_headers.hpp"
#include "engine/signal.hpp"
#include "platform/app_handle.hpp"
#include "settings/settings.hpp"

namespace tvl::db {
class RecordTexts;
}

namespace tvl::engine {

// The words of the `status` column.
inline constexpr std::string_view STATUS_QUEUED = "queued";
inline constexpr std::string_view STATUS_PROBING = "probing";  // never written, only compared
inline constexpr std::string_view STATUS_DOWNLOADING = "downloading";
inline constexpr std::string_view STATUS_PAUSED = "paused";
inline constexpr std::string_view STATUS_FINALIZING = "finalizing";
inline constexpr std::string_view STATUS_MOVING = "moving";
inline constexpr std::string_view STATUS_COMPLETED = "completed";
inline constexpr std::string_view STATUS_FAILED = "failed";
inline constexpr std::string_view STATUS_CANCELLED = "cancelled";

inline constexpr std::string_view DOWNLOAD_UPDATED_EVENT = "download-updated";

// Control handle of one running download. Flags are only ever set, with sequentially consistent
// stores, and before the signal is raised, so a woken worker sees the request that woke it.
struct DownloadControl {
  Signal signal;
  std::atomic<bool> paused{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> delete_files{false};
  std::atomic<bool> removed{false};
  // Set by the run task, under the lock of `active`, once no request stopped it before the
  // completed file takes its final name; requests after that are refused.
  std::atomic<bool> committed{false};
  // The run assembles, or is started to: only one such run at a time.
  std::atomic<bool> assembling{false};
};

// No pause, cancel or remove has been asked for.
inline bool no_stop_requested(const DownloadControl& control) {
  return !control.paused.load() && !control.cancelled.load() && !control.removed.load();
}

// A map behind its own lock. Every method holds the lock only for its own short section.
template <class V>
class LockedMap {
 public:
  // Inserts only when the id is absent; true when it was inserted.
  bool insert(const std::string& id, V value) {
    std::lock_guard lock(mu_);
    return map_.try_emplace(id, std::move(value)).second;
  }
  // Inserts only when the id is absent, fewer than `limit` entries exist (no limit when none is
  // given) and no entry satisfies `blocks`, in one hold of the lock: passes that run side by side
  // cannot together go past the limit or past a blocking entry. True when it was inserted.
  template <class Blocks>
  bool insert_within(const std::string& id, V value, std::optional<std::size_t> limit, Blocks blocks) {
    std::lock_guard lock(mu_);
    if (limit && map_.size() >= *limit) return false;
    for (const auto& entry : map_)
      if (blocks(entry.second)) return false;
    return map_.try_emplace(id, std::move(value)).second;
  }
  void insert_or_assign(const std::string& id, V value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(id, std::move(value));
  }
  std::optional<V> get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<V> remove(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    V value = std::move(it->second);
    map_.erase(it);
    return value;
  }
  bool contains(const std::string& id) const {
    std::lock_guard lock(mu_);
    return map_.contains(id);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  std::vector<std::pair<std::string, V>> entries() const {
    std::lock_guard lock(mu_);
    return {map_.begin(), map_.end()};
  }
  // Runs `fn` on the entry while the lock is held; false when the id is absent. `fn` must be a
  // short section that takes none of the state's other locks.
  template <class F>
  bool with(const std::string& id, F&& fn) {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    std::forward<F>(fn)(it->second);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, V> map_;
};

class LockedIdSet {
 public:
  bool insert(const std::string& id) {
    std::lock_guard lock(mu_);
    return ids_.insert(id).second;
  }
  bool remove(const std::string& id) {
    std::lock_guard lock(mu_);
    return ids_.erase(id) > 0;
  }
  bool contains(const std::string& id) const {
    std::lock_guard lock(mu_);
    return ids_.contains(id);
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return {ids_.begin(), ids_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

// Ids, each held any number of times at once; an id counts until every holder let it go.
class LockedIdCounts {
 public:
  void hold(const std::string& id) {
    std::lock_guard lock(mu_);
    ++counts_[id];
  }
  void release(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(id);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }
  bool contains(const std::string& id) const {
    std::lock_guard lock(mu_);
    return counts_.contains(id);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> counts_;
};

// Holds at most one text; a new one replaces the old, taking empties the slot.
class PendingSlot {
 public:
  void put(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }
  std::optional<std::string> peek() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
};

using ActiveDownloads = LockedMap<std::shared_ptr<DownloadControl>>;
using RequestHeaderMap = LockedMap<RequestHeaders>;

// The state shared by every command and task. Copies share every container, the settings cell,
// the client and the application handle; only the paths are copied by value.
struct AppState {
  std::filesystem::path db_path;
  // The application's data directory, where no download may be saved; empty: no folder is refused
  // for lying inside it.
  std::filesystem::path data_dir;
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<ActiveDownloads> active;
  std::shared_ptr<LockedIdSet> moving_ids;
  // Downloads that a pause, cancel or remove is working on: the scheduler starts none of them
  // meanwhile, so a request never misses a run task started behind its back.
  std::shared_ptr<LockedIdCounts> stopping_ids;
  std::shared_ptr<RequestHeaderMap> request_headers;
  std::filesystem::path settings_path;
  std::shared_ptr<settings::SharedSettings> settings;
  std::shared_ptr<platform::AppHandle> app;
  std::shared_ptr<PendingSlot> pending_browser_download;
  std::shared_ptr<PendingSlot> pending_browser_error;
};

// A state with empty containers around the given parts.
AppState make_app_state(std::filesystem::path db_path, std::shared_ptr<HttpClient> http_client,
                        std::filesystem::path settings_path,
                        std::shared_ptr<settings::SharedSettings> settings,
                        std::shared_ptr<platform::AppHandle> app);

AppState clone_app_state(const AppState& state);

// The download's files are being moved, or a stop request is under way: it must not start now.
bool start_held_back(const AppState& state, const std::string& id);

// "cancelled" when a cancel was requested, else "paused" when a pause was, else success.
Status check_stop_requested(const DownloadControl& control);

// Wakes every worker of the download.
void signal_change(DownloadControl& control);

// Announces the download's current row with "download-updated"; a missing row, a failed read
// and a failed emit are all ignored.
void emit_download_updated(const AppState& state, const std::string& id);
// Announces each record with "download-updated" as it stands, without reading its row again; a
// failed emit is ignored.
void emit_download_records(const AppState& state, const db::RecordTexts& records);

}  // namespace tvl::engine
