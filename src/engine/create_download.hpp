#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db/download_store.hpp"
#include "engine/probe.hpp"
#include "engine/request_headers.hpp"
#include "engine/state.hpp"

namespace tvl::engine {

inline constexpr std::string_view INVALID_URL_MESSAGE = "invalid URL";
inline constexpr std::string_view UNSUPPORTED_SCHEME_MESSAGE = "only HTTP and HTTPS URLs are supported";
inline constexpr std::string_view WEB_PAGE_MESSAGE =
    "the clicked URL resolved to a web page, not a downloadable file";
inline constexpr std::string_view CREATE_DIRECTORY_MESSAGE = "create download directory";
// Names the `saveDir` argument in the errors of folder checks.
inline constexpr std::string_view SAVE_FOLDER_WHAT = "save folder";
inline constexpr std::string_view REATTACH_VANISHED_MESSAGE =
    "download disappeared while refreshing its signed URL";

inline constexpr std::string_view DOWNLOAD_CREATED_EVENT = "download-created";

// What a new download is made from: the page's `add_download` fills the first three, a browser
// hand-off all of them.
struct CreateDownloadRequest {
  std::string url;
  std::optional<std::string> save_dir;
  std::optional<std::uint64_t> connections;
  std::optional<std::string> requested_name;  // the browser's suggested file name
  std::optional<RequestHeaders> headers;
  bool strict = false;  // refuse answers that look like a web page
};

// Probes the URL and either attaches it to a matching stopped download of an expired signed link
// (announced with "download-updated") or inserts a new queued row (announced with
// "download-created"); then wakes the scheduler. Returns the row as stored.
Result<db::DownloadRecord> create_download(const AppState& state, const CreateDownloadRequest& request);

// The body of the command `add_download`.
Result<db::DownloadRecord> add_download(const AppState& state, std::string url,
                                        std::optional<std::string> save_dir,
                                        std::optional<std::uint64_t> connections);

// The newest paused download, or failed one whose signed link ran out, that this probe continues:
// same object or same name key, same size, a signed link, and bytes on disk.
Result<std::optional<db::DownloadRecord>> find_reattach_candidate(const AppState& state,
                                                                  const ProbeResult& probe,
                                                                  std::string_view name);

// The re-attach steps for a stored download: the probed link, its size and byte ranges go into
// the row, which is queued again and continues from its part files; headers with a value are
// kept for it; the reloaded row is announced with "download-updated" and the scheduler woken.
// `vanished_message` is the error when the row is gone before it could be read back.
Result<db::DownloadRecord> attach_fresh_source(const AppState& state, const std::string& id,
                                               const ProbeResult& probe,
                                               const std::optional<RequestHeaders>& headers,
                                               std::string_view vanished_message);

// A target path held for a download whose row is not stored yet. Every creation in this process
// that picks a target after it sees the path as taken, and so do creations that read the stored
// rows before this one's row was inserted, until they have picked theirs.
class TargetReservation {
 public:
  TargetReservation(TargetReservation&& other) noexcept;
  TargetReservation& operator=(TargetReservation&& other) noexcept;
  TargetReservation(const TargetReservation&) = delete;
  TargetReservation& operator=(const TargetReservation&) = delete;
  ~TargetReservation();  // releases the target; without row_inserted() it is free again at once

  const std::filesystem::path& path() const { return path_; }
  // The row that holds the path is in the store; call before the reservation is dropped.
  void row_inserted() { inserted_ = true; }

 private:
  friend Result<TargetReservation> reserve_unique_destination(const std::filesystem::path&,
                                                              const std::filesystem::path&, std::string_view);
  explicit TargetReservation(std::uint64_t ticket) : ticket_(ticket) {}
  void release();

  std::uint64_t ticket_ = 0;  // 0: moved from
  std::filesystem::path path_;
  bool inserted_ = false;
};

// `unique_destination` of the folder and name that also avoids the save path of every stored
// download and every target reserved by a creation in progress. Fails only when the stored rows
// cannot be read.
Result<TargetReservation> reserve_unique_destination(const std::filesystem::path& db_path,
                                                     const std::filesystem::path& folder,
                                                     std::string_view name);

}  // namespace tvl::engine
