/*
 * Checks, in order, that a stopped download may take a pasted link, then hands the probe's answer
 * to attach_fresh_source. The download must not be active or being moved, and its row must exist
 * and not be completed. The link must be a plain http or https URL. A probe sent with the
 * download's stored headers must show byte ranges and the row's size, and part bytes must be on
 * disk. Each refusal returns before attach_fresh_source is called. The move check runs again after
 * the probe, because a move can start while it runs.
 */
#include "engine/refresh_source.hpp"

#include <optional>

#include "common/text.hpp"
#include "engine/control.hpp"
#include "engine/create_download.hpp"
#include "engine/probe.hpp"
#include "engine/segments.hpp"
#include "engine/url.hpp"

namespace tvl::engine {
namespace {

// Queuing a download whose files are in transit would start it on a half-moved set of parts.
Status refuse_while_moving(const AppState& state, const std::string& id) {
  if (state.moving_ids && state.moving_ids->contains(id)) return fail(std::string(BEING_MOVED_MESSAGE));
  return {};
}

}  // namespace

std::string different_size_message(std::uint64_t row_size, std::uint64_t probe_size) {
  return "the fresh link is for a different file size: existing download is " + std::to_string(row_size) +
         " bytes but the new link reports " + std::to_string(probe_size) + " bytes";
}

Result<db::DownloadRecord> refresh_download_source(const AppState& state, const std::string& id,
                                                   std::string_view fresh_url) {
  // A download still in the active set may still have workers writing its parts, so the refresh is
  // refused until they stop.
  if (state.active && state.active->contains(id)) return fail(std::string(REFRESH_STILL_STOPPING_MESSAGE));
  TVL_TRY(refuse_while_moving(state, id));

  TVL_TRY_ASSIGN(const auto row, db::load_download(state.db_path, id));
  if (!row) return fail(std::string(REFRESH_NOT_FOUND_MESSAGE));
  if (row->status == STATUS_COMPLETED) return fail(std::string(REFRESH_ALREADY_COMPLETE_MESSAGE));

  // Unicode space around a pasted link is dropped; a control character inside it refuses the link
  // instead of being sent.
  const std::string_view link = text::trim_unicode_space(fresh_url);
  if (auto plain = text::refuse_control_characters(link, "URL"); !plain)
    return fail(std::move(plain.error()).context(std::string(INVALID_FRESH_URL_MESSAGE)));
  auto url = parse_url(link);
  if (!url) return fail(std::move(url.error()).context(std::string(INVALID_FRESH_URL_MESSAGE)));
  if (url->scheme != "http" && url->scheme != "https") return fail(std::string(UNSUPPORTED_SCHEME_MESSAGE));

  std::optional<RequestHeaders> headers;
  if (state.request_headers) headers = state.request_headers->get(id);

  // Not strict: only ranges and size decide here, not the content type or a disposition name.
  TVL_TRY_ASSIGN(const ProbeResult probe, probe_url(state, link, headers, false));
  if (!probe.accept_ranges || !probe.total_size) return fail(std::string(FRESH_LINK_NO_RANGES_MESSAGE));
  // A row of unknown size takes the probe's size unchecked; a row of 1000 bytes and a probe of
  // 1200 fail with different_size_message(1000, 1200).
  if (row->total_size && *row->total_size != *probe.total_size)
    return fail(different_size_message(*row->total_size, *probe.total_size));

  TVL_TRY_ASSIGN(const std::uint64_t on_disk, existing_segment_bytes(state.db_path, id));
  // Without part bytes on disk there is nothing to continue, so the refresh is refused.
  if (on_disk == 0) return fail(std::string(NO_PARTIAL_DATA_MESSAGE));

  // A move may have begun while the probe ran.
  TVL_TRY(refuse_while_moving(state, id));
  // The stored headers stay as they are: none are passed on.
  return attach_fresh_source(state, id, probe, std::nullopt, REFRESH_VANISHED_MESSAGE);
}

}  // namespace tvl::engine
