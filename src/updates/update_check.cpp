/*
 * Fetches the update manifest, reads it in either of two JSON shapes, and turns it into an
 * UpdateInfo that says whether the published version is newer than the running one.
 * check_for_updates validates the address, streams the body into a string capped at
 * MAX_MANIFEST_BYTES, and checks flags set by its handlers before the transfer outcome, so that an
 * HTTP error or an oversized body is reported as such. It then maps any other failed ending to
 * "invalid manifest" or "unreachable". The body then goes through parse_remote_manifest,
 * validate_update_url, normalize_sha256_hex and semver parsing, and any one of them can fail the
 * call. update_client_options supplies the HTTP settings, both here and for the installer download
 * with a longer limit.
 */
#include "updates/update_check.hpp"

#include "common/semver.hpp"
#include "common/text.hpp"
#include "updates/update_url.hpp"

#ifndef TVL_UPDATE_MANIFEST_URL
#error "TVL_UPDATE_MANIFEST_URL must name the update manifest"
#endif

namespace tvl::updates {
namespace {

// The key only names the field in the message; null is refused like any other non-string.
Result<std::string> required_string(const json::Json& v, std::string_view key) {
  if (!v.is_string()) return fail("`" + std::string(key) + "` must be a string");
  return v.get<std::string>();
}

// A null value and an absent key both leave the field empty, so callers cannot tell them apart.
Result<std::optional<std::string>> optional_string(const json::Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail("`" + std::string(key) + "` must be a string or null");
  return std::optional<std::string>(v.get<std::string>());
}

// The reverse of optional_string for output: an empty field becomes JSON null, so the key is still
// written.
json::Json text_or_null(const std::optional<std::string>& s) {
  return s ? json::Json(*s) : json::Json(nullptr);
}

}  // namespace

std::string default_manifest_url() {
  return TVL_UPDATE_MANIFEST_URL;
}

// The array form is positional. For example, ["1.2.0", url, digest] has three values and leaves
// notes and published_at empty, while a fourth or fifth value fills them in that order.
Result<RemoteManifest> parse_remote_manifest(std::string_view text) {
  TVL_TRY_ASSIGN(const json::Json doc, json::parse_strict(text));
  RemoteManifest m;
  if (doc.is_array()) {
    if (doc.size() < 3 || doc.size() > 5) return fail("expected an array of 3 to 5 values");
    TVL_TRY_ASSIGN(m.version, required_string(doc[0], "version"));
    TVL_TRY_ASSIGN(m.download_url, required_string(doc[1], "download_url"));
    TVL_TRY_ASSIGN(m.sha256, required_string(doc[2], "sha256"));
    if (doc.size() > 3) {
      TVL_TRY_ASSIGN(m.notes, optional_string(doc[3], "notes"));
    }
    if (doc.size() > 4) {
      TVL_TRY_ASSIGN(m.published_at, optional_string(doc[4], "published_at"));
    }
    return m;
  }
  if (!doc.is_object()) return fail("expected an object");
  // The flags record that a key appeared, since a field's value alone does not show it; any key
  // not named below is skipped.
  bool version = false, url = false, sha = false;
  for (const auto& [key, value] : doc.items()) {
    if (key == "version") {
      TVL_TRY_ASSIGN(m.version, required_string(value, key));
      version = true;
    } else if (key == "download_url") {
      TVL_TRY_ASSIGN(m.download_url, required_string(value, key));
      url = true;
    } else if (key == "sha256") {
      TVL_TRY_ASSIGN(m.sha256, required_string(value, key));
      sha = true;
    } else if (key == "notes") {
      TVL_TRY_ASSIGN(m.notes, optional_string(value, key));
    } else if (key == "published_at") {
      TVL_TRY_ASSIGN(m.published_at, optional_string(value, key));
    }
  }
  // The checks run in field order, so a manifest lacking several fields reports only the first of
  // them.
  if (!version) return fail("missing field `version`");
  if (!url) return fail("missing field `download_url`");
  if (!sha) return fail("missing field `sha256`");
  return m;
}

// Trimming comes before the length test, so surrounding blanks do not count. A digest of 64 hex
// digits in upper case followed by a newline passes, while one of 63 or 65 digits fails.
Result<std::string> normalize_sha256_hex(std::string_view text) {
  std::string digest = text::ascii_lower(text::trim_unicode_space(text));
  if (digest.size() != 64) return fail(std::string(INVALID_SHA256));
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail(std::string(INVALID_SHA256));
  return digest;
}

json::Json update_info_to_json(const UpdateInfo& info) {
  json::Json j = json::Json::object();
  j["current_version"] = info.current_version;
  j["latest_version"] = info.latest_version;
  j["available"] = info.available;
  j["download_url"] = info.download_url;
  j["sha256"] = info.sha256;
  j["notes"] = text_or_null(info.notes);
  j["published_at"] = text_or_null(info.published_at);
  return j;
}

engine::HttpClientOptions update_client_options(std::chrono::milliseconds total_timeout) {
  engine::HttpClientOptions o;
  // No limit of its own for connecting: the total limit covers it.
  o.connect_timeout = std::chrono::milliseconds(0);
  o.total_timeout = total_timeout;
  // A chain of more than 10 redirects ends the request.
  o.max_redirects = 10;
  // The manifest names the installer's digest, so no answer on the way may travel in the clear.
  o.https_redirects_only = true;
  o.proxies_from_env = true;
  o.user_agent = std::string(UPDATE_USER_AGENT);
  return o;
}

engine::HttpClientOptions update_check_client_options() {
  return update_client_options(std::chrono::seconds(12));
}

Result<UpdateInfo> check_for_updates(const std::string& manifest_url,
                                     const engine::HttpClientOptions& options) {
  TVL_TRY(validate_update_url(manifest_url));
  TVL_TRY_ASSIGN(auto client, engine::HttpClient::create(options));

  engine::HttpRequest request;
  request.url = manifest_url;
  std::string body;
  // The handlers set these when they stop the transfer, because stopping also leaves out.end not
  // completed and would otherwise be reported as a read or reach failure.
  bool refused = false;
  bool too_large = false;
  const engine::HeadHandler on_head = [&](const engine::ResponseHead& head) -> Status {
    // Where the redirects ended must be an update address as much as where they began.
    TVL_TRY(validate_update_url(head.final_url));
    if (head.status >= 400 && head.status <= 599) {
      refused = true;
      return fail("HTTP " + head.status_text());
    }
    return {};
  };
  const engine::BodyHandler on_body = [&](std::span<const char> chunk) {
    // Written as a subtraction so nothing overflows: body never exceeds the limit, so the
    // remainder never wraps. With 60 KiB held, a 5 KiB chunk exceeds the 4 KiB left and ends the
    // read.
    if (chunk.size() > MAX_MANIFEST_BYTES - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk.data(), chunk.size());
    return true;
  };
  const engine::HttpOutcome out = client->send(request, on_head, on_body);
  if (refused) return fail(std::string(UPDATE_SERVICE_ERROR));
  if (too_large)
    return fail(Error("the manifest is larger than " + std::to_string(MAX_MANIFEST_BYTES / 1024) + " KiB")
                    .context(std::string(UPDATE_MANIFEST_INVALID)));
  // Only a completed transfer reaches parsing; a broken or aborted body means the manifest is
  // invalid, and any other ending means the service was not reached.
  switch (out.end) {
    case engine::HttpEnd::completed:
      break;
    case engine::HttpEnd::stream_failed:
    case engine::HttpEnd::body_aborted:
      return fail(
          out.error.value_or(Error("body could not be read")).context(std::string(UPDATE_MANIFEST_INVALID)));
    default:
      return fail(out.error.value_or(Error("no response")).context(std::string(UPDATE_SERVICE_UNREACHABLE)));
  }

  auto manifest = parse_remote_manifest(body);
  if (!manifest) return fail(std::move(manifest.error()).context(std::string(UPDATE_MANIFEST_INVALID)));
  // The download address is checked here as well, so a manifest naming a non-https or hostless URL
  // fails the whole check.
  TVL_TRY(validate_update_url(manifest->download_url));
  TVL_TRY_ASSIGN(std::string sha256, normalize_sha256_hex(manifest->sha256));
  TVL_TRY_ASSIGN(const semver::Version current, semver::parse(RUNNING_VERSION));
  // The published version may carry surrounding blanks; latest_version holds its canonical form,
  // while current_version keeps RUNNING_VERSION as written.
  TVL_TRY_ASSIGN(const semver::Version latest, semver::parse(text::trim_unicode_space(manifest->version)));

  UpdateInfo info;
  info.current_version = std::string(RUNNING_VERSION);
  info.latest_version = semver::to_string(latest);
  // True only for a strictly newer version; an equal or older one gives false.
  info.available = semver::compare(latest, current) > 0;
  info.download_url = manifest->download_url;
  info.sha256 = std::move(sha256);
  info.notes = std::move(manifest->notes);
  info.published_at = std::move(manifest->published_at);
  return info;
}

}  // namespace tvl::updates
