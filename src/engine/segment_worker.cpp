#include "engine/segment_worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>

#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "db/download_store.hpp"
#include "engine/response_headers.hpp"
#include "engine/signed_links.hpp"

namespace tvl::engine {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Small chunks are gathered into one write instead of a system call each. On a slow link the
// buffer is written out anyway after a short while, so the part on disk (what a resume continues
// from and what segment progress shows) never lags far behind; only what was written counts as
// downloaded, so progress never claims bytes a crash would lose. No single write is larger: bigger
// writes save no measurable time, but the page cache then takes large folios, whose first use
// cost several times the copy itself on a busy machine.
constexpr std::size_t PART_BUFFER_BYTES = 128 * 1024;
constexpr auto PART_BUFFER_MAX_AGE = std::chrono::milliseconds(200);

Error file_error(std::string_view what, const std::filesystem::path& p, int err) {
  return Error(std::string(what) + " " + p.string() + ": " + std::generic_category().message(err));
}

// Appends to one part file through a caller-owned buffer. After a failed write nothing more is
// written, so the file always holds a gap-free prefix of what was received.
class PartWriter {
 public:
  explicit PartWriter(char* buffer) : buffer_(buffer) {}
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  bool is_open() const { return fd_.valid(); }

  Status open(const std::filesystem::path& p) {
    path_ = p;
    std::error_code ec;
    if (p.has_parent_path()) {
      std::filesystem::create_directories(p.parent_path(), ec);
      if (ec) return fail(file_error("could not create the folder of", p, ec.value()));
    }
    TVL_TRY_ASSIGN(fd_, open_download_file(p, O_WRONLY | O_CREAT | O_APPEND));
    return {};
  }

  // Both return how many bytes have reached the file by this call: only those count as downloaded.
  Result<std::size_t> append(std::span<const char> chunk) {
    if (broken_) return fail(*broken_);
    std::size_t written = 0;
    if (used_ + chunk.size() > PART_BUFFER_BYTES) {
      TVL_TRY_ASSIGN(written, flush());
    }
    if (chunk.size() >= PART_BUFFER_BYTES) {
      TVL_TRY(write_all(chunk.data(), chunk.size()));
      return written + chunk.size();
    }
    if (used_ == 0) first_buffered_ = SteadyClock::now();
    std::memcpy(buffer_ + used_, chunk.data(), chunk.size());
    used_ += chunk.size();
    if (SteadyClock::now() - first_buffered_ >= PART_BUFFER_MAX_AGE) {
      TVL_TRY_ASSIGN(const std::size_t flushed, flush());
      written += flushed;
    }
    return written;
  }

  Result<std::size_t> flush() {
    if (used_ == 0) return std::size_t{0};
    const std::size_t n = std::exchange(used_, 0);
    TVL_TRY(write_all(buffer_, n));
    return n;
  }

  // Drops what is buffered and cuts the file back to `length` bytes.
  Status discard_past(std::uint64_t length) {
    used_ = 0;
    if (!fd_.valid()) return {};
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0)
      return fail(file_error("could not cut back part file", path_, errno));
    return {};
  }

 private:
  Status write_all(const char* data, std::size_t n) {
    if (const auto err = files::write_all(fd_.get(), data, n)) {
      broken_ = file_error("could not write part file", path_, err.value());
      used_ = 0;
      return fail(*broken_);
    }
    return {};
  }

  char* buffer_;
  UniqueFd fd_;
  std::filesystem::path path_;
  std::size_t used_ = 0;
  SteadyClock::time_point first_buffered_;
  std::optional<Error> broken_;
};

// A missing part is empty; anything but a regular file in its place is not the download's.
Result<std::uint64_t> part_length(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::uint64_t{0};
  if (!S_ISREG(st.st_mode)) return fail(not_a_download_file_message(p));
  return static_cast<std::uint64_t>(st.st_size);
}

Status cut_back_part(const std::filesystem::path& p, std::uint64_t length) {
  TVL_TRY_ASSIGN(const UniqueFd fd, open_download_file(p, O_WRONLY));
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0)
    return fail(file_error("could not cut back part file", p, errno));
  return {};
}

// Milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t wall_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

std::uint64_t bytes_per_second(std::uint64_t bytes, double elapsed) {
  const double v = static_cast<double>(bytes) / std::max(elapsed, 0.001);
  if (!(v >= 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

Error stop_error(const DownloadControl& control) {
  if (auto st = check_stop_requested(control); !st) return st.error();
  return Error(std::string(DOWNLOAD_INTERRUPTED_MESSAGE));
}

std::string bytes_text(std::uint64_t first, std::uint64_t last) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last);
}

// A ranged answer is used only for the bytes asked for: from where the request began and, when it
// named an end, to that end, with a Content-Length (when sent) of just that range. Sizes past what
// a file can have are refused outright, and so is a total other than the download's: the file
// changed, and its bytes cannot be mixed with the old.
Status check_content_range(const ResponseHead& head, std::uint64_t from, std::optional<std::uint64_t> to,
                           std::optional<std::uint64_t> expected_total) {
  const auto header = head.header("Content-Range");
  const auto range = parse_content_range(header);
  if (range) {
    for (const std::uint64_t v : {range->last, range->total.value_or(0)})
      if (v > MAX_CONTENT_SIZE) return fail(impossible_size_message(v));
    if (range->total && expected_total && *range->total != *expected_total)
      return fail(changed_size_message(*expected_total, *range->total));
    if (range->first == from && (!to || range->last == *to)) {
      const auto length = head.header("Content-Length");
      if (!length || parse_header_u64(length) == range->last - range->first + 1) return {};
      return fail(std::string(RANGE_BODY_MISMATCH_PREFIX) + "Content-Length " +
                  (is_header_text(*length) ? std::string(*length) : std::string("unreadable")) + " for " +
                  bytes_text(range->first, range->last) + ")");
    }
  }
  std::string asked = "bytes " + std::to_string(from) + "-" + (to ? std::to_string(*to) : "");
  return fail(std::string(WRONG_RANGE_PREFIX) + asked + ", got " +
              (header ? "\"" + std::string(*header) + "\"" : std::string("no Content-Range")) + ")");
}

// The engine asks for the file's own bytes. An answer in the coding the server stores the file in
// (the probe saw it) holds those bytes; any other coding could be neither joined by range nor
// checked by size.
Status check_encoding(const ResponseHead& head, const std::optional<std::string>& stored) {
  const auto encoding = head.header("Content-Encoding");
  const bool readable = !encoding || is_header_text(*encoding);
  const auto coding = readable ? content_coding(encoding) : std::optional<std::string>();
  if (readable && coding == stored) return {};
  if (!stored || !readable)
    return fail(std::string(UNASKED_ENCODING_PREFIX) + (readable ? std::string(*encoding) : "unreadable") +
                ") though it was asked for the file itself");
  return fail(std::string(FILE_CHANGED_MESSAGE) + " (Content-Encoding " + *stored + " before, " +
              (coding ? *coding : std::string("none")) + " now)");
}

Status check_status(std::string_view url, bool ranged, int code) {
  if ((code == 401 || code == 403 || code == 410) && is_signed_temporary_url(url))
    return fail(expired_link_error());
  if (ranged) {
    if (code != 206) return fail("server stopped honoring range requests (HTTP " + status_text(code) + ")");
  } else if (code < 200 || code > 299) {
    return fail("HTTP " + status_text(code));
  }
  return {};
}

// Sleeps so that the run's bytes stay on average at the limit; false when the stop signal came
// first.
bool bandwidth_pause(BandwidthLimiter& limiter, std::size_t chunk, Signal::Subscription& stop) {
  const std::uint64_t total = limiter.consumed.fetch_add(chunk) + chunk;
  const double target = static_cast<double>(total) / static_cast<double>(limiter.limit_bps);
  const double elapsed = seconds_since(limiter.started);
  if (!(target > elapsed)) return true;
  const double pause = std::min(target - elapsed, MAX_BANDWIDTH_PAUSE_SECONDS);
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(pause));
  return !stop.wait_until(deadline);
}

void report_progress(const SegmentJob& job, std::uint64_t downloaded) {
  RunShared& shared = *job.shared;
  const std::uint64_t now = wall_millis();
  std::uint64_t last = shared.last_progress_ms.load();
  if ((now > last ? now - last : 0) < PROGRESS_INTERVAL_MS) return;
  // Only the worker that moves the time on reports.
  if (!shared.last_progress_ms.compare_exchange_strong(last, now)) return;

  std::uint64_t old = 0;
  double elapsed = 0;
  {
    std::lock_guard lock(shared.speed_sampler.mu);
    old = shared.speed_sampler.sample_count;
    elapsed = seconds_since(shared.speed_sampler.sample_at);
    shared.speed_sampler.sample_count = downloaded;
    shared.speed_sampler.sample_at = SteadyClock::now();
  }
  // The row is gone; writing it again would only fail or, worse, find nothing to say.
  if (job.control->removed.load()) return;

  const std::uint64_t speed = bytes_per_second(downloaded > old ? downloaded - old : 0, elapsed);
  (void)db::update_download_state(job.db_path, job.id, std::string(STATUS_DOWNLOADING), downloaded, speed,
                                  std::nullopt);
  auto row = db::load_download(job.db_path, job.id);
  if (row && *row && job.app)
    (void)job.app->emit(DOWNLOAD_PROGRESS_EVENT, db::serialize_download_record(**row));
}

struct AttemptEnd {
  enum Kind { success, worker_ends, failed } kind = success;
  std::optional<Error> error;
};

AttemptEnd ends(Error e) {
  return {AttemptEnd::worker_ends, std::move(e)};
}
AttemptEnd failed(Error e) {
  return {AttemptEnd::failed, std::move(e)};
}

// The request of one attempt: the download's own headers, the bytes still missing, and the
// version they must belong to.
HttpRequest segment_request(const SegmentJob& job, std::uint64_t existing, Signal::Subscription& stop) {
  const SegmentRange& seg = job.segment;
  HttpRequest request;
  request.method = HttpMethod::get;
  request.url = job.url;
  request = apply_request_headers(std::move(request), job.request_headers);
  if (seg.ranged) request.set_header("Range", range_header_value(seg, existing));
  // A weak tag names no single version, so it cannot ask for a range of one; it is still compared.
  if (const auto validator = job.shared->version.get();
      seg.ranged && validator && !is_weak_validator(*validator))
    request.set_header("If-Range", *validator);
  request.stop = &stop;
  return request;
}

// What the transfer of one attempt leaves for the reading of its end.
struct Attempt {
  explicit Attempt(char* buffer) : writer(buffer) {}

  PartWriter writer;
  std::uint64_t existing = 0;         // bytes the part held before the attempt
  std::optional<std::uint64_t> room;  // what the segment may still take
  std::uint64_t counted = 0;          // bytes this attempt counted as downloaded
  // A body that runs past the range it was sent for is not that range, not even in its first
  // bytes (a whole file from byte 0, say): none of it is kept.
  bool past_range = false;
  bool stopped_in_pause = false;
  std::optional<Error> write_error;
};

// Bytes that reached the part count as downloaded, whether the body or the attempt's end wrote them.
void count_written(const SegmentJob& job, Attempt& attempt, std::size_t written) {
  if (written == 0) return;
  attempt.counted += written;
  const std::uint64_t downloaded =
      job.shared->downloaded_counter.fetch_add(written, std::memory_order_relaxed) + written;
  report_progress(job, downloaded);
}

// Sends the request and appends its body to the part, once its head is found to be the segment's.
HttpOutcome transfer_segment(const SegmentJob& job, const std::filesystem::path& part,
                             const HttpRequest& request, Signal::Subscription& stop, Attempt& attempt) {
  RunShared& shared = *job.shared;
  const SegmentRange& seg = job.segment;
  BandwidthLimiter& limiter = shared.bandwidth_limiter;

  const HeadHandler on_head = [&](const ResponseHead& head) -> Status {
    // First: a 200 to If-Range is the server saying the file changed, not that it stopped ranges.
    if (seg.ranged && (head.status == 200 || head.status == 206)) TVL_TRY(shared.version.settle(head, false));
    TVL_TRY(check_status(job.url, seg.ranged, head.status));
    TVL_TRY(check_encoding(head, job.content_encoding));
    if (seg.ranged) {
      TVL_TRY(check_content_range(head, seg.start + attempt.existing, seg.end, job.total_size));
      // A row kept without a version takes the first one named, so later changes are caught.
      TVL_TRY_ASSIGN(const bool adopted, shared.version.settle(head, true));
      if (adopted)
        if (auto validator = shared.version.get())
          (void)db::adopt_download_validator(job.db_path, job.id, *validator);
    }
    return attempt.writer.open(part);
  };
  const BodyHandler on_body = [&](std::span<const char> chunk) -> bool {
    if (attempt.room) {
      if (chunk.size() > *attempt.room) {
        attempt.past_range = true;
        return false;
      }
      *attempt.room -= chunk.size();
    }
    auto written = attempt.writer.append(chunk);
    if (!written) {
      attempt.write_error = std::move(written.error());
      return false;
    }
    if (limiter.limit_bps != 0 && !chunk.empty() && !bandwidth_pause(limiter, chunk.size(), stop)) {
      attempt.stopped_in_pause = true;
      count_written(job, attempt, *written);
      return false;
    }
    count_written(job, attempt, *written);
    return true;
  };
  return job.http_client->send(request, on_head, on_body);
}

// What the end of the transfer means for the segment: done, worth another attempt, or the worker's end.
AttemptEnd attempt_end(const SegmentJob& job, HttpOutcome out, Attempt& attempt) {
  const SegmentRange& seg = job.segment;
  auto client_error = [&] { return out.error.value_or(Error("unknown HTTP client error")); };

  if (attempt.past_range) {
    job.shared->downloaded_counter.fetch_sub(attempt.counted);
    // Were the cut to fail, the next attempt would continue after bytes that are not the file's.
    if (auto cut = attempt.writer.discard_past(attempt.existing); !cut) return ends(cut.error());
    const std::uint64_t asked_from = seg.start + attempt.existing;
    return failed(Error(std::string(RANGE_BODY_MISMATCH_PREFIX) + "more than the " +
                        std::to_string(*seg.end - asked_from + 1) + " bytes of " +
                        bytes_text(asked_from, *seg.end) + ")"));
  }

  // What was received is valid data whatever ends the attempt; keep it for the next one.
  if (out.end != HttpEnd::completed && attempt.writer.is_open())
    if (auto flushed = attempt.writer.flush()) count_written(job, attempt, *flushed);

  switch (out.end) {
    case HttpEnd::completed: {
      auto flushed = attempt.writer.flush();
      if (!flushed) return failed(flushed.error());
      count_written(job, attempt, *flushed);
      return {};
    }
    case HttpEnd::send_failed:
      return failed(client_error().context(std::string(REQUEST_FAILED_MESSAGE)));
    case HttpEnd::interrupted:
      return failed(stop_error(*job.control));
    case HttpEnd::head_rejected:
      return failed(client_error());
    case HttpEnd::stream_failed:
      return failed(client_error().context(std::string(NETWORK_STREAM_ERROR_MESSAGE)));
    case HttpEnd::body_aborted:
      if (attempt.stopped_in_pause) return failed(stop_error(*job.control));
      return failed(attempt.write_error.value_or(Error("could not write part file")));
  }
  return failed(Error("unknown HTTP client outcome"));
}

AttemptEnd run_attempt(const SegmentJob& job, const std::filesystem::path& part, Signal::Subscription& stop,
                       char* buffer) {
  DownloadControl& control = *job.control;
  const SegmentRange& seg = job.segment;

  if (auto st = check_stop_requested(control); !st) return ends(st.error());
  if (signed_url_expired(job.url)) return ends(expired_link_error());

  auto length_now = part_length(part);
  if (!length_now) return ends(std::move(length_now.error()));
  Attempt attempt(buffer);
  attempt.existing = *length_now;
  if (seg.ranged && seg.end) {
    const std::uint64_t length = (*seg.end >= seg.start ? *seg.end - seg.start : 0) + 1;
    // Bytes past the segment (a server that sent more than its range, say) are cut off: the ones
    // before them are the segment's.
    if (attempt.existing > length)
      if (auto cut = cut_back_part(part, length); !cut) return failed(std::move(cut.error()));
    if (attempt.existing >= length) return {};
    attempt.room = length - attempt.existing;
  } else if (!seg.ranged && attempt.existing > 0) {
    // Without ranges the body always starts at byte 0, so the old part cannot be continued.
    std::error_code ec;
    std::filesystem::remove(part, ec);
    attempt.existing = 0;
    job.shared->downloaded_counter.exchange(0);
    (void)db::update_download_state(job.db_path, job.id, std::string(STATUS_DOWNLOADING), 0, 0, std::nullopt);
  }

  const HttpRequest request = segment_request(job, attempt.existing, stop);
  HttpOutcome out = transfer_segment(job, part, request, stop, attempt);
  return attempt_end(job, std::move(out), attempt);
}

}  // namespace

void FileVersion::set(std::optional<std::string> validator) {
  std::lock_guard lock(mu_);
  validator_ = std::move(validator);
}

std::optional<std::string> FileVersion::get() const {
  std::lock_guard lock(mu_);
  return validator_;
}

Result<bool> FileVersion::settle(const ResponseHead& head, bool adopt) {
  std::lock_guard lock(mu_);
  if (!validator_) {
    if (!adopt) return false;
    validator_ = file_validator(head.header("ETag"), head.header("Last-Modified"));
    return validator_.has_value();
  }
  TVL_TRY(check_validator(head, *validator_));
  return false;
}

std::string changed_size_message(std::uint64_t before, std::uint64_t now) {
  return std::string(CHANGED_SIZE_PREFIX) + std::to_string(before) + " bytes before, " + std::to_string(now) +
         " now)";
}

Status check_validator(const ResponseHead& head, std::string_view validator) {
  auto now = head.header(validator_header(validator));
  if (now && !is_header_text(*now)) now.reset();
  // Only a different version is a change; an answer that names none says nothing.
  if (!now || same_validator(validator, *now)) return {};
  return fail(std::string(FILE_CHANGED_MESSAGE) + " (" + validator_change(validator, now) + ")");
}

RunShared::RunShared(std::uint64_t existing, std::uint64_t bandwidth_limit_kbps) {
  const auto now = SteadyClock::now();
  downloaded_counter.store(existing);
  speed_sampler.sample_count = existing;
  speed_sampler.sample_at = now;
  bandwidth_limiter.limit_bps = bandwidth_limit_kbps > std::numeric_limits<std::uint64_t>::max() / 1024
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : bandwidth_limit_kbps * 1024;
  bandwidth_limiter.started = now;
}

std::uint64_t retry_pause_ms(std::uint64_t attempt, std::uint64_t retry_delay_ms) {
  std::uint64_t product = 0;
  if (attempt == std::numeric_limits<std::uint64_t>::max() ||
      __builtin_mul_overflow(attempt + 1, retry_delay_ms, &product))
    return MAX_RETRY_PAUSE_MS;
  return std::min(product, MAX_RETRY_PAUSE_MS);
}

std::string range_header_value(const SegmentRange& segment, std::uint64_t existing) {
  std::string value = "bytes=" + std::to_string(segment.start + existing) + "-";
  if (segment.end) value += std::to_string(*segment.end);
  return value;
}

Status segment_worker(const SegmentJob& job) {
  const std::filesystem::path part = segment_part_path(job.save_path, job.index);
  Signal::Subscription stop = job.control->signal.subscribe();
  std::optional<Error> last_error;
  const auto buffer = std::make_unique_for_overwrite<char[]>(PART_BUFFER_BYTES);

  for (std::uint64_t attempt = 0;; ++attempt) {
    AttemptEnd end = run_attempt(job, part, stop, buffer.get());
    if (end.kind == AttemptEnd::success) return {};
    Error error = std::move(*end.error);
    if (end.kind == AttemptEnd::worker_ends) return fail(std::move(error));

    if (job.control->paused.load() || job.control->cancelled.load()) return fail(std::move(error));
    if (is_expired_link_error(job.url, error.outer())) return fail(std::move(error));
    last_error = std::move(error);
    if (attempt >= job.retry_count) break;

    const auto pause = std::chrono::milliseconds(retry_pause_ms(attempt, job.retry_delay_ms));
    if (stop.wait_until(SteadyClock::now() + pause)) return fail(stop_error(*job.control));
  }
  return fail(last_error.value_or(Error(std::string(DOWNLOAD_FAILED_MESSAGE))));
}

}  // namespace tvl::engine
