#include "engine/probe.hpp"

#include "common/text.hpp"
#include "engine/file_names.hpp"
#include "engine/response_headers.hpp"
#include "engine/url.hpp"

namespace tvl::engine {

namespace {

// A header counts only as header text; anything else is as good as absent.
std::optional<std::string_view> text_header(const ResponseHead& head, std::string_view name) {
  auto value = head.header(name);
  if (value && !is_header_text(*value)) return std::nullopt;
  return value;
}

std::string written_url(const std::string& address) {
  auto parsed = parse_url(address);
  return parsed ? parsed->text : address;
}

HttpRequest probe_request(HttpMethod method, std::string url, const std::optional<RequestHeaders>& headers) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.timeout = PROBE_TIMEOUT;
  return apply_request_headers(std::move(request), headers);
}

std::string name_from_url(const std::string& address) {
  auto parsed = parse_url(address);
  if (!parsed || !parsed->path.starts_with('/')) return std::string(PROBE_FALLBACK_FILENAME);
  // The last segment exactly as written: percent-escapes stay.
  const std::string_view last = std::string_view(parsed->path).substr(parsed->path.rfind('/') + 1);
  if (is_blank_text(last)) return std::string(PROBE_FALLBACK_FILENAME);
  std::string name = sanitize_file_name(last);
  if (is_blank_text(name)) return std::string(PROBE_FALLBACK_FILENAME);
  return name;
}

}  // namespace

Result<ProbeResult> probe_url(HttpClient& client, std::string_view url,
                              const std::optional<RequestHeaders>& headers, bool strict) {
  ProbeResult result;
  result.final_url = std::string(url);
  std::optional<std::string> disposition_name;
  bool ranges = false;

  // Any failure of the HEAD is silent: the GET below asks again.
  auto head = client.fetch_head(probe_request(HttpMethod::head, result.final_url, headers));
  bool enough = false;
  // A HEAD that says 0 bytes is taken only when a GET says so too: some servers answer HEAD
  // without looking at the file.
  bool head_said_empty = false;
  if (head && head->status >= 200 && head->status <= 299) {
    result.final_url = written_url(head->final_url);
    result.total_size = parse_header_u64(head->header("Content-Length"));
    head_said_empty = result.total_size == std::uint64_t{0};
    if (auto accept = text_header(*head, "Accept-Ranges"))
      ranges = text::ascii_lower(*accept).find("bytes") != std::string::npos;
    if (auto type = text_header(*head, "Content-Type")) result.content_type = std::string(*type);
    if (auto disposition = text_header(*head, "Content-Disposition")) {
      result.is_attachment = is_attachment_disposition(*disposition);
      disposition_name = disposition_filename(*disposition);
    }
    result.validator = file_validator(head->header("ETag"), head->header("Last-Modified"));
    result.other_validator = other_validator(head->header("ETag"), head->header("Last-Modified"));
    result.content_encoding = content_coding(text_header(*head, "Content-Encoding"));
    enough = ranges && result.total_size.has_value() && !head_said_empty;
    if (strict) enough = enough && !is_html_content_type(result.content_type) && disposition_name.has_value();
  }

  const auto take_get = [&](const ResponseHead& get) {
    result.final_url = written_url(get.final_url);
    if (auto type = text_header(get, "Content-Type")) result.content_type = std::string(*type);
    if (auto disposition = text_header(get, "Content-Disposition")) {
      result.is_attachment = is_attachment_disposition(*disposition);
      if (auto name = disposition_filename(*disposition)) disposition_name = std::move(name);
    }
    // The GET is the later answer and asks as the segments will: its version and coding are the
    // ones they will get.
    if (get.status >= 200 && get.status <= 299) {
      if (auto validator = file_validator(get.header("ETag"), get.header("Last-Modified"))) {
        result.validator = std::move(validator);
        result.other_validator = other_validator(get.header("ETag"), get.header("Last-Modified"));
      }
      result.content_encoding = content_coding(text_header(get, "Content-Encoding"));
    }
  };
  // The size a whole answer gives; a HEAD's 0 that it does not confirm is no size.
  const auto take_whole_length = [&](const ResponseHead& get) {
    ranges = false;
    if (auto length = parse_header_u64(get.header("Content-Length")))
      result.total_size = length;
    else if (head_said_empty)
      result.total_size.reset();
  };

  if (!enough) {
    HttpRequest request = probe_request(HttpMethod::get, result.final_url, headers);
    request.set_header("Range", "bytes=0-0");
    auto get = client.fetch_head(request);
    if (!get) return fail(std::move(get.error()).context(std::string(PROBE_FAILED_MESSAGE)));
    take_get(*get);
    if (get->status == 206) {
      ranges = true;
      // The answer holds byte 0, so the file is not empty whatever the HEAD said.
      if (head_said_empty) result.total_size.reset();
      if (auto range = text_header(*get, "Content-Range")) {
        const auto slash = range->rfind('/');
        if (slash != std::string_view::npos) {
          if (auto total = parse_header_u64(range->substr(slash + 1)); total && *total != 0)
            result.total_size = total;
        }
      }
    } else if (get->status >= 200 && get->status <= 299) {
      take_whole_length(*get);
    } else if (get->status == 416 && head_said_empty) {
      // No first byte to send: an empty file, or a server that refuses ranges. The whole GET
      // tells which.
      auto whole = client.fetch_head(probe_request(HttpMethod::get, result.final_url, headers));
      if (!whole) return fail(std::move(whole.error()).context(std::string(PROBE_FAILED_MESSAGE)));
      take_get(*whole);
      if (whole->status < 200 || whole->status > 299)
        return fail("server returned HTTP " + whole->status_text());
      take_whole_length(*whole);
    } else {
      return fail("server returned HTTP " + get->status_text());
    }
  }

  // A size the store cannot hold would come back as another number.
  if (result.total_size && *result.total_size > MAX_CONTENT_SIZE)
    return fail(impossible_size_message(*result.total_size));
  result.filename = disposition_name ? std::move(*disposition_name) : name_from_url(result.final_url);
  result.accept_ranges = ranges && result.total_size.has_value();
  return result;
}

}  // namespace tvl::engine
