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
inline constexpr std::string_view OTHER_VERSION_PREFIX =
    "the fresh link is for another version of the file (";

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

// The probed link serves the version of the file the download's parts hold, as far as both the
// row and the probe name one, in the same Content-Encoding; otherwise fails with
// OTHER_VERSION_PREFIX and what differs.
Status check_same_version(const AppState& state, const std::string& id, const ProbeResult& probe);

// The re-attach steps for a stored download: the probed link, its size, byte ranges and version
// (when it names one) go into the row, which is queued again and continues from its part files,
// provided the version is the parts' one (check_same_version); headers with a value are
// kept for it; the reloaded row is announced with "download-updated" and the scheduler woken.
// `vanished_message` is the error when the row is gone before it could be read back.
Result<db::DownloadRecord> attach_fresh_source(const AppState& state, const std::string& id,
                                               const ProbeResult& probe,
                                               const std::optional<RequestHeaders>& headers,
                                               std::string_view vanished_message);

}  // namespace tvl::engine
