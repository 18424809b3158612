#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "engine/http_client.hpp"
#include "engine/request_headers.hpp"
#include "engine/segments.hpp"
#include "engine/state.hpp"
#include "platform/app_handle.hpp"

namespace tvl::engine {

inline constexpr std::string_view DOWNLOAD_PROGRESS_EVENT = "download-progress";

// At most one progress write and event per download in this many milliseconds.
inline constexpr std::uint64_t PROGRESS_INTERVAL_MS = 250;
// A single bandwidth pause never lasts longer; later chunks make up the rest.
inline constexpr double MAX_BANDWIDTH_PAUSE_SECONDS = 2.0;
inline constexpr std::uint64_t MAX_RETRY_PAUSE_MS = 15000;

inline constexpr std::string_view DOWNLOAD_INTERRUPTED_MESSAGE = "download interrupted";
inline constexpr std::string_view DOWNLOAD_FAILED_MESSAGE = "download failed";
inline constexpr std::string_view REQUEST_FAILED_MESSAGE = "request failed";
inline constexpr std::string_view NETWORK_STREAM_ERROR_MESSAGE = "network stream error";
inline constexpr std::string_view WRONG_RANGE_PREFIX =
    "server answered with other bytes than asked for (asked ";
inline constexpr std::string_view FILE_CHANGED_MESSAGE = "the file on the server has changed";
inline constexpr std::string_view CHANGED_SIZE_PREFIX = "the file on the server has changed (size ";
inline constexpr std::string_view RANGE_BODY_MISMATCH_PREFIX =
    "the server sent a body that does not fit the range it named (";
inline constexpr std::string_view UNASKED_ENCODING_PREFIX =
    "the server sent the file encoded (Content-Encoding ";

struct SpeedSampler {
  std::mutex mu;
  std::uint64_t sample_count = 0;
  std::chrono::steady_clock::time_point sample_at;
};

// The download-wide rate budget of one run: every segment adds to `consumed`.
struct BandwidthLimiter {
  alignas(64) std::atomic<std::uint64_t> consumed{0};
  std::uint64_t limit_bps = 0;  // 0: no limit
  std::chrono::steady_clock::time_point started;
};

// The version of the file this run's parts hold: the row's, or, for a row without one, the first
// an answer names. Every answer is compared with it.
class FileVersion {
 public:
  void set(std::optional<std::string> validator);
  std::optional<std::string> get() const;
  // Fails when the answer names another version. An answer that names none changes nothing; with
  // `adopt`, its version becomes the run's when the run has none yet (true is returned then).
  Result<bool> settle(const ResponseHead& head, bool adopt);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> validator_;
};

// What one run of a download shares with all of its segment workers. The counters sit on
// their own cache lines: every worker touches them for every chunk.
struct RunShared {
  alignas(64) std::atomic<std::uint64_t> downloaded_counter{0};
  alignas(64) std::atomic<std::uint64_t> last_progress_ms{0};
  SpeedSampler speed_sampler;
  BandwidthLimiter bandwidth_limiter;
  FileVersion version;

  // Counter and sample start at the bytes already on disk; the limit is in KiB per second.
  RunShared(std::uint64_t existing, std::uint64_t bandwidth_limit_kbps);
};

// Everything one segment worker needs; values are its own, the handles are shared.
struct SegmentJob {
  std::shared_ptr<HttpClient> http_client;
  std::string url;
  std::string id;
  std::filesystem::path db_path;
  std::shared_ptr<platform::AppHandle> app;
  std::string save_path;
  std::shared_ptr<DownloadControl> control;
  std::shared_ptr<RunShared> shared;
  std::size_t index = 0;
  SegmentRange segment;
  // The download's known size; a ranged answer for a file of another size is refused.
  std::optional<std::uint64_t> total_size;
  std::uint64_t retry_count = 0;
  std::uint64_t retry_delay_ms = 0;
  std::optional<RequestHeaders> request_headers;
  // The coding the server stores the file in (lower case), as the probe saw it; an answer in any
  // other is refused. Nothing: the file's plain bytes.
  std::optional<std::string> content_encoding;
};

// Fetches one segment into its part file, resuming a ranged one from the bytes on disk, with
// up to retry_count + 1 attempts. Ends with success or the error the run task reads; a pause,
// cancel or remove ends it at its next wait.
Status segment_worker(const SegmentJob& job);

// "the file on the server has changed (size B bytes before, N now)".
std::string changed_size_message(std::uint64_t before, std::uint64_t now);
// Fails with the changed-file message when the answer names a version of `validator`'s kind other
// than it; an answer that names none of that kind is no change.
Status check_validator(const ResponseHead& head, std::string_view validator);

// min((attempt + 1) * retry_delay_ms, 15000), also when the product overflows.
std::uint64_t retry_pause_ms(std::uint64_t attempt, std::uint64_t retry_delay_ms);

// "bytes=<start+existing>-<end>", or "bytes=<start+existing>-" for an open segment.
std::string range_header_value(const SegmentRange& segment, std::uint64_t existing);

}  // namespace tvl::engine
