/*
 * Converts hand-off requests and results between JSON text and structs, and stores them as
 * "<stem>.json" files in the inbox and inbox-results folders. Reading goes from bytes through
 * read_document, which refuses repeated top-level request keys, into parse_request_object. Every
 * error on that path gets HANDOFF_UNREADABLE_REQUEST as its outer message. Writing builds the
 * JSON, checks or dumps its pretty-printed size, and passes the text to HandoffFolder::write_file.
 * The path forms open the folder without creating it.
 */
#include "browser/handoff/handoff_files.hpp"

#include <array>
#include <system_error>

#include "browser/handoff/file_io.hpp"
#include "common/json.hpp"
#include "platform/private_files.hpp"

namespace tvl::browser {
namespace {

using nlohmann::json;

// The top-level keys that parse_request_object reads; each may appear only once, while any other
// key may repeat and is ignored.
constexpr std::array<std::string_view, 13> REQUEST_KEYS = {
    "type",          "url",    "save_dir",        "connections", "filename",     "referrer",  "user_agent",
    "cookie_header", "source", "strict_download", "temp_path",   "content_type", "source_url"};

bool is_request_key(std::string_view key) {
  for (auto k : REQUEST_KEYS) {
    if (k == key) return true;
  }
  return false;
}

// Names the JSON kind for error messages; for example 3.5 gives "floating point" and [1] gives
// "sequence".
std::string kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For example, "connections": "4" gives "invalid type: string, expected u64 for `connections`".
Error invalid_type(const json& v, std::string_view key, std::string_view expected) {
  return Error("invalid type: " + kind(v) + ", expected " + std::string(expected) + " for `" +
               std::string(key) + "`");
}

// A missing key and null are the same for the optional members.
Status read_optional_string(const json& obj, std::string_view key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(invalid_type(*it, key, "a string"));
  out = it->get<std::string>();
  return {};
}

Result<NativeInboxMessage> parse_request_object(const json& doc) {
  // An array document fails as "invalid type: sequence, expected an object for `request`".
  if (!doc.is_object()) return fail(invalid_type(doc, "request", "an object"));
  NativeInboxMessage m;
  auto type = doc.find("type");
  // `type` is required; unlike the optional members, a null here fails as an invalid type.
  if (type == doc.end()) return fail("missing field `type`");
  if (!type->is_string()) return fail(invalid_type(*type, "type", "a string"));
  const auto& type_text = type->get_ref<const std::string&>();
  // The comparison is exact, so "Add_Download" is an unknown type.
  if (type_text == HANDOFF_TYPE_ADD_DOWNLOAD) {
    m.type = HandoffType::AddDownload;
  } else if (type_text == HANDOFF_TYPE_IMPORT_BROWSER_FILE) {
    m.type = HandoffType::ImportBrowserFile;
  } else {
    return fail("unknown handoff type `" + type_text + "`");
  }
  TVL_TRY(read_optional_string(doc, "url", m.url));
  TVL_TRY(read_optional_string(doc, "save_dir", m.save_dir));
  if (auto it = doc.find("connections"); it != doc.end() && !it->is_null()) {
    // Only an integer written without sign, fraction or exponent that fits 64 bits is read as unsigned.
    if (!it->is_number_unsigned()) return fail(invalid_type(*it, "connections", "u64"));
    // 4 is accepted; -1, 4.0 and 4e0 are refused by the check above.
    m.connections = it->get<std::uint64_t>();
  }
  TVL_TRY(read_optional_string(doc, "filename", m.filename));
  TVL_TRY(read_optional_string(doc, "referrer", m.referrer));
  TVL_TRY(read_optional_string(doc, "user_agent", m.user_agent));
  TVL_TRY(read_optional_string(doc, "cookie_header", m.cookie_header));
  TVL_TRY(read_optional_string(doc, "source", m.source));
  // Unlike the other optional members, a null strict_download is refused as an invalid type; only
  // a boolean changes the default false.
  if (auto it = doc.find("strict_download"); it != doc.end()) {
    if (!it->is_boolean()) return fail(invalid_type(*it, "strict_download", "a boolean"));
    m.strict_download = it->get<bool>();
  }
  TVL_TRY(read_optional_string(doc, "temp_path", m.temp_path));
  TVL_TRY(read_optional_string(doc, "content_type", m.content_type));
  TVL_TRY(read_optional_string(doc, "source_url", m.source_url));
  return m;
}

}  // namespace

HandoffResult HandoffResult::success(std::string download_id, std::string filename,
                                     std::optional<std::uint64_t> total_size) {
  HandoffResult r;
  r.ok = true;
  r.download_id = std::move(download_id);
  r.filename = std::move(filename);
  r.total_size = total_size;
  return r;
}

// fallback_to_browser is set even when it is false, so the result JSON carries the member, which
// plain failure leaves out.
HandoffResult HandoffResult::create_failure(std::string error, bool strict_download) {
  HandoffResult r = failure(std::move(error));
  r.fallback_to_browser = strict_download;
  return r;
}

HandoffResult HandoffResult::failure(std::string error) {
  HandoffResult r;
  r.error = std::move(error);
  return r;
}

std::filesystem::path inbox_folder(const std::filesystem::path& data_dir) {
  return data_dir / INBOX_DIR_NAME;
}

std::filesystem::path inbox_results_folder(const std::filesystem::path& data_dir) {
  return data_dir / INBOX_RESULTS_DIR_NAME;
}

Status create_handoff_folders(const std::filesystem::path& data_dir) {
  // The inbox is made first; a failure on inbox-results returns at once and leaves the inbox in
  // place.
  for (const auto& dir : {inbox_folder(data_dir), inbox_results_folder(data_dir)})
    TVL_TRY(platform::create_private_folders(dir));
  return {};
}

std::string handoff_file_name(std::string_view stem) {
  return std::string(stem) + ".json";
}

std::filesystem::path handoff_file_path(const std::filesystem::path& folder, std::string_view stem) {
  return folder / handoff_file_name(stem);
}

// "abc.json" gives "abc" and "a.b.json" gives "a.b"; ".json", "abc.JSON" and "abc" give nothing.
std::optional<std::string> handoff_file_stem(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (file_name.substr(dot + 1) != "json") return std::nullopt;
  return std::string(file_name.substr(0, dot));
}

Result<NativeInboxMessage> parse_inbox_message(std::string_view text) {
  tvl::json::ReadOptions<json> options;
  // Only keys of the outermost object that are in REQUEST_KEYS must be unique; nested objects are
  // not checked.
  options.unique_key = [](int depth, std::string_view key) { return depth == 1 && is_request_key(key); };
  auto doc = tvl::json::read_document<json>(text, options);
  if (!doc) return fail(std::move(doc.error()).context(std::string(HANDOFF_UNREADABLE_REQUEST)));
  return with_context(parse_request_object(*doc), std::string(HANDOFF_UNREADABLE_REQUEST));
}

Result<NativeInboxMessage> read_inbox_message(const HandoffFolder& inbox, const std::string& name) {
  // A file above MAX_INBOX_REQUEST_BYTES is refused here without being read.
  auto bytes = inbox.read_file(name, MAX_INBOX_REQUEST_BYTES);
  if (!bytes) return fail(std::move(bytes.error()).context(std::string(HANDOFF_UNREADABLE_REQUEST)));
  return parse_inbox_message(*bytes);
}

Result<NativeInboxMessage> read_inbox_message(const std::filesystem::path& path) {
  // The folder is not created: a missing inbox makes the request unreadable.
  auto inbox = HandoffFolder::open(path.parent_path(), false);
  if (!inbox) return fail(std::move(inbox.error()).context(std::string(HANDOFF_UNREADABLE_REQUEST)));
  return read_inbox_message(*inbox, path.filename().string());
}

bool inbox_request_fits(const nlohmann::json& request) {
  // With the limit passed in, the measurement stops once it is exceeded.
  return pretty_size(request, MAX_INBOX_REQUEST_BYTES) <= MAX_INBOX_REQUEST_BYTES;
}

Status write_inbox_request(const HandoffFolder& inbox, std::string_view stem, const nlohmann::json& request) {
  // The size is checked before any text is built, so an oversized request is never dumped.
  if (!inbox_request_fits(request)) return fail(std::string(HANDOFF_REQUEST_TOO_LARGE));
  return inbox.write_file(handoff_file_name(stem), dump_pretty(request));
}

Status write_inbox_request(const std::filesystem::path& inbox_dir, std::string_view stem,
                           const nlohmann::json& request) {
  TVL_TRY_ASSIGN(const auto inbox, HandoffFolder::open(inbox_dir, false));
  return write_inbox_request(inbox, stem, request);
}

nlohmann::json handoff_result_json(const HandoffResult& result) {
  json out = json::object();  // keys in byte order
  out["ok"] = result.ok;
  // A result carries either the success members or the failure members, never both.
  if (result.ok) {
    out["download_id"] = result.download_id;
    out["filename"] = result.filename;
    // An unknown size is written as an explicit null rather than left out.
    out["total_size"] = result.total_size ? json(*result.total_size) : json(nullptr);
  } else {
    out["error"] = result.error;
    if (result.fallback_to_browser) out["fallback_to_browser"] = *result.fallback_to_browser;
  }
  return out;
}

Status write_handoff_result(const HandoffFolder& results, std::string_view stem,
                            const HandoffResult& result) {
  return results.write_file(handoff_file_name(stem), dump_pretty(handoff_result_json(result)));
}

Status write_handoff_result(const std::filesystem::path& results_dir, std::string_view stem,
                            const HandoffResult& result) {
  TVL_TRY_ASSIGN(const auto results, HandoffFolder::open(results_dir, false));
  return write_handoff_result(results, stem, result);
}

std::string dump_pretty(const nlohmann::json& value) {
  // Text that is not UTF-8 (a path, say) comes out with U+FFFD in its place.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::size_t compact_size(const nlohmann::json& value) {
  // Indent -1 gives one-line text, which is also a scalar's text inside pretty output.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

// The layout of dump_pretty: "{\n", each member on its own line at `indent` + 2 as "key": value,
// ",\n" between them, then "\n", `indent` spaces and "}"; arrays alike without keys; empty ones as
// "{}" and "[]"; scalars as in compact text.
std::size_t pretty_size_at(const nlohmann::json& value, std::size_t indent, std::size_t limit) {
  // Scalars and empty containers print the same pretty or compact, for example "{}" and "[]".
  if (!value.is_structured() || value.empty()) return compact_size(value);
  const std::size_t inner = indent + 2;
  // Traced for {"a":1} at indent 0: the frame is 2 + 0 + 1 + 0 + 1 = 4, the member adds 2 + 1 + 3
  // + 2 = 8, giving 12, the length of "{\n  \"a\": 1\n}".
  std::size_t size = 2 + (value.size() - 1) * 2 + 1 + indent + 1;
  // The loop stops as soon as the running size passes `limit`, so the result is then only some
  // number above it.
  for (auto it = value.begin(); it != value.end() && size <= limit; ++it) {
    size += inner + pretty_size_at(*it, inner, limit);
    // The key is measured as its compact JSON string, with quotes and escapes, plus the two
    // characters of ": ".
    if (value.is_object()) size += compact_size(nlohmann::json(it.key())) + 2;
  }
  return size;
}

}  // namespace

std::size_t pretty_size(const nlohmann::json& value, std::size_t limit) {
  return pretty_size_at(value, 0, limit);
}

}  // namespace tvl::browser
