#include "engine/run_task.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/test_hold.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "engine/destinations.hpp"
#include "engine/move_download.hpp"
#include "engine/placed_files.hpp"
#include "engine/probe.hpp"
#include "engine/response_headers.hpp"
#include "engine/runtime.hpp"
#include "engine/scheduler.hpp"
#include "engine/segment_worker.hpp"
#include "engine/segments.hpp"
#include "engine/signed_links.hpp"
#include "settings/settings.hpp"

namespace tvl::engine {
namespace {

namespace fs = std::filesystem;

Error file_error(std::string_view what, const fs::path& p, int err) {
  return Error(std::string(what) + " " + p.string() + ": " + std::generic_category().message(err));
}

// A failed existence test counts as absent. Only a regular file is the program's to remove.
Status remove_if_present(const fs::path& p, std::string_view what) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (!fs::exists(st) || ec) return {};
  if (!fs::is_regular_file(st)) return fail(not_a_download_file_message(p));
  if (!fs::remove(p, ec) && ec) return fail(file_error(what, p, ec.value()));
  return {};
}

// One part onto the end of the temporary file, in the assembly's words. The buffer is made only
// where the kernel cannot copy, so that a kernel copy never pays for its 8 MiB. The parts go once
// the file is placed, and a download of unknown size has no length to check it by: a part that did
// not go whole is a failed copy.
Status copy_part(int in, int out, files::CopyBuffer& buffer, const fs::path& part, const fs::path& temp) {
  const auto copied = files::copy_whole(in, out, buffer);
  if (copied) {
    if (copied->whole()) return {};
    return fail("could not copy " + part.string() + " into " + temp.string() + " (copied " +
                std::to_string(copied->copied) + " of " + std::to_string(copied->length) + " bytes)");
  }
  const int err = copied.error().code.value();
  switch (copied.error().step) {
    case files::CopyFailure::Step::query:
      return fail(file_error("could not query", part, err));
    case files::CopyFailure::Step::read:
      return fail(file_error("could not read", part, err));
    case files::CopyFailure::Step::write:
      return fail(file_error("could not write", temp, err));
    case files::CopyFailure::Step::kernel_copy:
      break;
  }
  return fail(file_error("could not copy into " + temp.string() + " from", part, err));
}

// Copies the parts in order into the temporary file. A failure removes the temporary file: the
// parts are all still there.
Status build_temp(const std::string& save_path, std::size_t parts) {
  const fs::path temp = temp_file_path(save_path);
  TVL_TRY(remove_if_present(temp, "could not delete the old temporary file"));

  // Made anew, never opened through whatever took its name in the meantime.
  auto created = files::open_regular(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!created) return fail("could not create " + temp.string() + ": " + created.error().message());
  UniqueFd out = std::move(*created);

  auto built = [&]() -> Status {
    files::CopyBuffer buffer(ASSEMBLY_BUFFER_BYTES);
    for (std::size_t i = 0; i < parts; ++i) {
      const fs::path part = segment_part_path(save_path, i);
      auto in = open_download_file(part, O_RDONLY);
      if (!in) return fail(std::move(in.error()).context(missing_segment_message(i)));
      TVL_TRY(copy_part(in->get(), out.get(), buffer, part, temp));
    }
    if (int err = out.close(); err != 0) return fail(file_error("could not close", temp, err));
    return {};
  }();
  if (!built) {
    (void)out.close();
    std::error_code ec;
    fs::remove(temp, ec);
  }
  return built;
}

// Gives the assembled file its final name. The file already there is removed first only when it
// is this download's own earlier finished file; any other is not the program's, so it stays, and
// the download takes the next free name, its row following. What is renamed, to which name and
// from which parts, is recorded first, so a start after a crash can tell whether the rename
// happened and where the parts are. Then the parts go. Returns where the file now is.
Result<fs::path> place_final(const AppState& state, const db::DownloadRecord& record, const std::string& id,
                             std::size_t parts) {
  const fs::path temp = temp_file_path(record.save_path);
  const auto drop_temp = [&] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  errno = 0;
  const auto identity = file_identity(temp);
  if (!identity) {
    const int err = errno != 0 ? errno : EINVAL;  // EINVAL: there, but not a regular file
    drop_temp();
    return fail(file_error("could not query", temp, err));
  }
  fs::path target(record.save_path);
  // Removed before the new file's identity replaces its own in the row: a crash in between never
  // leaves a file of this download that the program no longer knows as its own.
  if (is_own_finished_file(state.db_path, id, target)) {
    if (auto removed = remove_if_present(target, "could not delete the old final file"); !removed) {
      drop_temp();
      return fail(std::move(removed.error()));
    }
    hold_for_tests("own-removed");
  }
  // Held from picking another name until the file has it, so no creation picks it meanwhile.
  std::optional<TargetReservation> reserved;
  for (int tries = 0;; ++tries) {
    if (auto noted = db::record_placed_file(state.db_path, id,
                                            {.path = text::to_utf8_lossy(target.string()),
                                             .identity = identity->text(),
                                             .parts_path = record.save_path});
        !noted) {
      drop_temp();
      return fail(std::move(noted.error()));
    }
    hold_for_tests("recorded");
    const std::error_code ec = rename_without_replacing(temp, target);
    if (!ec) break;
    if (ec != std::errc::file_exists || tries >= 100) {
      drop_temp();
      return fail(file_error("could not rename to", target, ec.value()));
    }
    auto picked = reserve_unique_destination(state.db_path, target.parent_path(),
                                             fs::path(record.save_path).filename().string());
    if (!picked) {
      drop_temp();
      return fail(std::move(picked.error()));
    }
    reserved = std::move(*picked);
    target = reserved->path();
  }
  hold_for_tests("renamed");
  if (target != fs::path(record.save_path)) {
    // The row must name the file before the parts go; without that the file goes back, and the
    // download stays as it was.
    if (auto updated = db::update_download_target(state.db_path, id, text::to_utf8_lossy(target.string()),
                                                  text::to_utf8_lossy(target.filename().string()));
        !updated) {
      Error error = std::move(updated.error());
      if (const std::error_code back = rename_without_replacing(target, temp))
        error = std::move(error).context("the finished file stays at " + target.string() + " (" +
                                         back.message() + ")");
      return fail(std::move(error));
    }
  }
  std::error_code ec;
  for (std::size_t i = 0; i < parts; ++i) {
    fs::remove(segment_part_path(record.save_path, i), ec);
    if (i == 0 && parts > 1) hold_for_tests("part-removed");
  }
  hold_for_tests("parts-removed");
  return target;
}

// What a stop request makes of the run, if one was made: a removal ends it quietly, a pause or
// cancel with its word; a removal and a cancel delete the files when asked to.
std::optional<Status> stop_end(const fs::path& db_path, const DownloadControl& control,
                               const db::DownloadRecord& record) {
  if (control.removed.load()) {
    if (control.delete_files.load()) remove_download_files(db_path, record);
    return Status{};
  }
  if (control.paused.load()) return fail(std::string(STATUS_PAUSED));
  if (control.cancelled.load()) {
    if (control.delete_files.load()) remove_download_files(db_path, record);
    return fail(std::string(STATUS_CANCELLED));
  }
  return std::nullopt;
}

// Under the hold the control commands take: a request made before this wins, any later one is
// refused. True when the run may give the file its final name.
bool commit_to_complete(const AppState& state, DownloadControl& control, const std::string& id) {
  bool commit = false;
  const auto decide = [&] {
    commit = no_stop_requested(control);
    if (commit) control.committed.store(true);
  };
  if (!state.active->with(id, [&](const std::shared_ptr<DownloadControl>&) { decide(); })) decide();
  return commit;
}

// A known size of 0 has nothing to fetch: its one part is an empty file, made without a request.
bool empty_download(const db::DownloadRecord& record) {
  return record.total_size == std::uint64_t{0};
}

Status make_empty_part(const std::string& save_path) {
  const fs::path part = segment_part_path(save_path, 0);
  std::error_code ec;
  if (part.has_parent_path()) fs::create_directories(part.parent_path(), ec);
  if (ec) return fail(file_error("could not create the folder of", part, ec.value()));
  TVL_TRY_ASSIGN(UniqueFd fd, open_download_file(part, O_WRONLY | O_CREAT | O_TRUNC));
  if (int err = fd.close(); err != 0) return fail(file_error("could not close", part, err));
  return {};
}

bool empty_part_present(const std::string& save_path) {
  std::error_code ec;
  const fs::path part = segment_part_path(save_path, 0);
  return fs::is_regular_file(fs::symlink_status(part, ec)) && fs::file_size(part, ec) == 0 && !ec;
}

// Parts on disk are of the version the row names, and ranged answers need not say which version
// they come from (some servers name it on HEAD only, and answer ranges whatever If-Range says).
// So before anything is added to the parts, the server is asked what its file is now. A HEAD that
// fails or names nothing is no change: the ranged answers are still checked one by one. A stop
// ends the wait at once; the caller reads the flags.
Status check_file_on_server(const AppState& state, const db::DownloadRecord& record,
                            const std::optional<RequestHeaders>& headers,
                            const std::optional<std::string>& validator,
                            const std::optional<std::string>& other_validator, DownloadControl& control) {
  Signal::Subscription stop = control.signal.subscribe();
  if (!no_stop_requested(control)) return {};
  HttpRequest request;
  request.method = HttpMethod::head;
  request.url = record.url;
  request.timeout = PROBE_TIMEOUT;
  request = apply_request_headers(std::move(request), headers);
  request.stop = &stop;
  const auto head = state.http_client->fetch_head(request);
  if (!head || head->status < 200 || head->status > 299) return {};
  // Careless servers answer HEAD with a length of 0 whatever the file holds.
  if (const auto size = parse_header_u64(head->header("Content-Length"));
      size && *size != 0 && record.total_size && *size != *record.total_size)
    return fail(changed_size_message(*record.total_size, *size));
  for (const auto* stored : {&validator, &other_validator})
    if (*stored) TVL_TRY(check_validator(*head, **stored));
  return {};
}

Status fetch_and_finalize(const AppState& state, const db::DownloadRecord& record,
                          const std::shared_ptr<DownloadControl>& control, const std::string& id) {
  TVL_TRY(check_stop_requested(*control));
  const settings::AppSettings settings = settings::settings_snapshot(*state.settings);
  const std::optional<RequestHeaders> headers = state.request_headers->get(id);
  TVL_TRY_ASSIGN(std::optional<std::string> validator, db::load_download_validator(state.db_path, id));
  TVL_TRY_ASSIGN(const std::optional<std::string> other_validator,
                 db::load_download_other_validator(state.db_path, id));
  TVL_TRY_ASSIGN(const std::optional<std::string> encoding, db::load_download_encoding(state.db_path, id));
  // Rows made here never ask for more connections than a plan has, so the parts of one that does
  // were cut by another plan: part numbers alone cannot place their bytes. It starts over, and the
  // row keeps the count its new parts have.
  if (record.connections > MAX_SEGMENT_CONNECTIONS) {
    remove_all_part_files(record.save_path);
    TVL_TRY(db::update_download_connections(state.db_path, id, MAX_SEGMENT_CONNECTIONS));
  }
  const std::vector<SegmentRange> plan =
      plan_segments(record.total_size, record.connections, record.accept_ranges);
  const bool empty = empty_download(record);

  std::uint64_t existing = segment_bytes_within_plan(record.save_path, plan);
  auto shared = std::make_shared<RunShared>(existing, settings.bandwidth_limit_kbps);
  shared->version.set(validator);
  const bool ready = empty || ready_to_finalize(record);
  if (ready) control->assembling.store(true);

  TVL_TRY(db::update_download_state(state.db_path, id,
                                    std::string(ready ? STATUS_FINALIZING : STATUS_DOWNLOADING), existing, 0,
                                    std::nullopt));
  emit_download_updated(state, id);

  // Only ranged parts are continued; a download without ranges starts over whatever the server
  // holds now. A link known to be out gets no request: its workers end at once.
  if (!ready && existing > 0 && plan.front().ranged && !signed_url_expired(record.url)) {
    const Status checked = check_file_on_server(state, record, headers, validator, other_validator, *control);
    if (auto stopped = stop_end(state.db_path, *control, record)) return *stopped;
    TVL_TRY(checked);
  }

  std::optional<Error> worker_error;
  if (!ready) {
    std::vector<JoinHandle<Status>> workers;
    workers.reserve(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      SegmentJob job{
          .http_client = state.http_client,
          .url = record.url,
          .id = id,
          .db_path = state.db_path,
          .app = state.app,
          .save_path = record.save_path,
          .control = control,
          .shared = shared,
          .index = i,
          .segment = plan[i],
          .total_size = record.total_size,
          .retry_count = settings.retry_count,
          .retry_delay_ms = settings.retry_delay_ms,
          .request_headers = headers,
          .content_encoding = encoding,
      };
      workers.push_back(Runtime::spawn([job = std::move(job)] { return segment_worker(job); }));
    }
    // Every worker is waited for; the first failure in segment order is the run's.
    for (auto& worker : workers) {
      Result<Status> joined = worker.join();
      if (worker_error) continue;
      if (!joined)
        worker_error = Error(std::string(WORKER_CRASHED_PREFIX) + joined.error().outer());
      else if (!*joined)
        worker_error = joined->error();
    }
  } else if (empty) {
    TVL_TRY(make_empty_part(record.save_path));
  }

  if (auto stopped = stop_end(state.db_path, *control, record)) return *stopped;
  if (worker_error) return fail(std::move(*worker_error));

  existing = existing_segment_bytes_async(record.save_path, plan);
  const bool complete =
      empty ? empty_part_present(record.save_path) : all_segments_complete(record.save_path, plan);
  if (!complete) return fail(std::string(INCOMPLETE_SEGMENTS_MESSAGE));

  control->assembling.store(true);
  TVL_TRY(db::update_download_state(state.db_path, id, std::string(STATUS_FINALIZING), existing, 0,
                                    std::nullopt));
  emit_download_updated(state, id);

  TVL_TRY(build_temp(record.save_path, plan.size()));
  // A command that read the row before "finalizing" was written may have asked to stop since.
  if (!commit_to_complete(state, *control, id)) {
    std::error_code ignored;
    fs::remove(temp_file_path(record.save_path), ignored);
    return *stop_end(state.db_path, *control, record);
  }
  TVL_TRY_ASSIGN(const fs::path placed, place_final(state, record, id, plan.size()));

  const auto final_identity = file_identity(placed);
  const std::uint64_t length = final_identity ? final_identity->size : shared->downloaded_counter.load();
  if (record.total_size && length != *record.total_size) {
    // The file stays under its name as the download's own, as it is now, so a resume replaces it.
    if (final_identity)
      (void)db::record_placed_file(state.db_path, id,
                                   {.path = text::to_utf8_lossy(placed.string()),
                                    .identity = final_identity->text(),
                                    .parts_path = std::nullopt});
    else
      (void)db::end_placement(state.db_path, id);
    return fail(size_verification_message(*record.total_size, length));
  }

  const bool renamed = placed != fs::path(record.save_path);
  TVL_TRY(db::complete_placed_download(
      state.db_path, id, renamed ? text::to_utf8_lossy(placed.string()) : record.save_path,
      renamed ? text::to_utf8_lossy(placed.filename().string()) : record.filename, length));
  emit_download_updated(state, id);
  return {};
}

void end_run(const AppState& state, const DownloadControl& control, const std::string& id,
             const Status& outcome) {
  if (!outcome && !control.removed.load()) {
    std::string_view status = STATUS_FAILED;
    std::optional<std::string> error_text = outcome.error().outer();
    if (control.paused.load()) {
      status = STATUS_PAUSED;
      error_text.reset();
    } else if (control.cancelled.load()) {
      status = STATUS_CANCELLED;
      error_text.reset();
    }
    const std::uint64_t downloaded = existing_segment_bytes(state.db_path, id).value_or(0);
    (void)db::update_download_state(state.db_path, id, std::string(status), downloaded, 0, error_text);
    emit_download_updated(state, id);
  }

  state.active->remove(id);

  if (auto row = db::load_download(state.db_path, id); row && *row && (*row)->status == STATUS_COMPLETED)
    state.request_headers->remove(id);

  schedule_queued_downloads(state);
}

}  // namespace

std::string missing_segment_message(std::size_t index) {
  return "missing segment " + std::to_string(index + 1);
}

std::string size_verification_message(std::uint64_t expected, std::uint64_t wrote) {
  return "size verification failed: expected " + std::to_string(expected) + " bytes, wrote " +
         std::to_string(wrote) + " bytes";
}

void run_download(AppState state, db::DownloadRecord record, std::shared_ptr<DownloadControl> control,
                  std::string id) {
  const Status outcome = fetch_and_finalize(state, record, control, id);
  end_run(state, *control, id, outcome);
}

}  // namespace tvl::engine
