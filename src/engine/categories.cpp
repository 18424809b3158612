#include "engine/categories.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "common/web_url.hpp"
#include "engine/file_names.hpp"
#include "engine/response_headers.hpp"
#include "engine/segments.hpp"
#include "engine/signed_links.hpp"
#include "engine/url.hpp"

namespace tvl::engine {
namespace {

struct CategoryExtensions {
  std::string_view category;
  std::initializer_list<std::string_view> extensions;
};

const std::array<CategoryExtensions, 6>& extension_table() {
  static const std::array<CategoryExtensions, 6> table = {{
      {"Programs", {"exe", "msi", "bat", "cmd", "com", "jar", "msix", "appx", "appxbundle"}},
      {"Compressed", {"7z", "gz", "xz", "zip", "rar", "tar", "bz2", "zst", "tgz", "cab", "iso"}},
      {"Images", {"jpg", "png", "gif", "bmp", "svg", "tif", "jpeg", "webp", "tiff", "heic", "avif"}},
      {"Videos", {"ts", "mp4", "mkv", "avi", "mov", "m4v", "mpg", "wmv", "webm", "mpeg"}},
      {"Audio", {"mp3", "wav", "aac", "m4a", "ogg", "wma", "flac", "opus"}},
      {"Documents", {"md", "pdf", "doc", "xls", "ppt", "txt", "csv", "rtf", "docx", "xlsx", "pptx", "epub"}},
  }};
  return table;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string sanitized_or_fallback(std::string_view name) {
  std::string n = sanitize_file_name(name);
  if (is_blank_text(n)) n = FALLBACK_FILE_NAME;
  return n;
}

std::string target_key(std::string_view path_text) {
  return text::ascii_lower(std::filesystem::path(path_text).lexically_normal().string());
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // A dangling link counts: writing through it would create a file somewhere else.
  const auto st = std::filesystem::symlink_status(p, ec);
  return std::filesystem::exists(st);
}

bool part_file_in_folder(const std::filesystem::path& target) {
  const std::string prefix = target.filename().string() + std::string(PART_FILE_INFIX);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

NameParts split_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string categorize_download(std::string_view name, std::optional<std::string_view> content_type) {
  if (const auto ext = split_file_name(name).extension) {
    const std::string lower = text::ascii_lower(*ext);
    for (const auto& row : extension_table())
      for (auto e : row.extensions)
        if (lower == e) return std::string(row.category);
  }
  if (!content_type) return "Other";
  const std::string ct = text::ascii_lower(*content_type);
  if (ct.starts_with("image/")) return "Images";
  if (ct.starts_with("video/")) return "Videos";
  if (ct.starts_with("audio/")) return "Audio";
  if (contains(ct, "zip") || contains(ct, "rar") || contains(ct, "7z") || contains(ct, "compressed"))
    return "Compressed";
  if (contains(ct, "pdf") || contains(ct, "document")) return "Documents";
  if (ct.starts_with("text/")) return "Documents";
  return "Other";
}

std::string download_name_key(std::string_view name) {
  auto [stem, extension] = split_file_name(sanitize_file_name(name));
  for (;;) {
    const std::size_t open = stem.rfind(" (");
    if (open == std::string::npos || !stem.ends_with(')')) break;
    const std::string_view digits = std::string_view(stem).substr(open + 2, stem.size() - open - 3);
    if (!all_ascii_digits(digits)) break;
    stem.resize(open);
  }
  std::string key = stem;
  if (extension && !extension->empty()) key += "." + *extension;
  return text::ascii_lower(key);
}

std::string choose_download_name(std::string_view probe_filename,
                                 std::optional<std::string_view> requested_name) {
  std::string probe_name = sanitized_or_fallback(probe_filename);
  if (!requested_name) return probe_name;
  std::string requested = sanitize_file_name(*requested_name);
  if (is_blank_text(requested)) return probe_name;
  const bool same_key = download_name_key(requested) == download_name_key(probe_name);
  const bool differ_beyond_case = text::ascii_lower(requested) != text::ascii_lower(probe_name);
  return same_key && differ_beyond_case ? probe_name : requested;
}

bool looks_like_web_page(std::optional<std::string_view> content_type, std::string_view probe_filename) {
  if (is_html_content_type(content_type)) return true;
  const std::string name = text::ascii_lower(probe_filename);
  if (name != "index.html" && name != "index.htm" && name != "download") return false;
  if (!content_type) return true;
  const std::string ct = text::ascii_lower(*content_type);
  return ct.starts_with("text/html") || ct.starts_with("application/xhtml+xml");
}

std::filesystem::path download_folder(std::optional<std::string_view> save_dir,
                                      const settings::AppSettings& settings, std::string_view category) {
  if (save_dir && !is_blank_text(*save_dir)) return std::filesystem::path(*save_dir);
  std::filesystem::path folder(settings.download_root);
  if (settings.auto_categorize) folder /= std::string(category);
  return folder;
}

std::uint64_t choose_connections(std::optional<std::uint64_t> requested, std::uint64_t default_connections,
                                 std::optional<std::uint64_t> total_size, bool accept_ranges) {
  std::uint64_t c = requested.value_or(default_connections);
  if (c > MAX_SEGMENT_CONNECTIONS) c = MAX_SEGMENT_CONNECTIONS;
  if (c == 0) c = 1;
  constexpr std::uint64_t MIB = 1024 * 1024;
  if (!accept_ranges || !total_size || *total_size < 2 * MIB) return 1;
  if (*total_size < 20 * MIB) return std::min<std::uint64_t>(c, 4);
  if (*total_size < 200 * MIB) return std::min<std::uint64_t>(c, 8);
  return c;
}

ReservedTargets::ReservedTargets(std::span<const std::string> save_paths) {
  for (const auto& p : save_paths) add(p);
}

void ReservedTargets::add(std::string_view save_path) {
  if (!save_path.empty()) keys_.insert(target_key(save_path));
}

bool ReservedTargets::conflicts(const std::filesystem::path& target) const {
  if (keys_.empty()) return false;
  const std::string key = target_key(target.string());
  if (keys_.contains(key)) return true;
  // The target would be a part or temporary file of a reserved download ...
  const std::string part_infix(PART_FILE_INFIX);
  if (const std::size_t at = key.rfind(part_infix);
      at != std::string::npos && keys_.contains(key.substr(0, at)))
    return true;
  if (key.ends_with(TEMP_FILE_SUFFIX) && keys_.contains(key.substr(0, key.size() - TEMP_FILE_SUFFIX.size())))
    return true;
  // ... or a reserved download is a part or temporary file of the target.
  if (keys_.contains(key + std::string(TEMP_FILE_SUFFIX))) return true;
  const std::string part_prefix = key + part_infix;
  const auto it = keys_.lower_bound(part_prefix);
  return it != keys_.end() && it->starts_with(part_prefix);
}

bool destination_taken(const std::filesystem::path& target, const ReservedTargets& reserved) {
  if (path_exists(target)) return true;
  if (part_file_in_folder(target)) return true;
  if (path_exists(temp_file_path(target.string()))) return true;
  return reserved.conflicts(target);
}

std::filesystem::path unique_destination(const std::filesystem::path& folder, std::string_view name,
                                         const ReservedTargets& reserved) {
  const std::string n = sanitized_or_fallback(name);
  std::filesystem::path candidate = folder / n;
  if (!destination_taken(candidate, reserved)) return candidate;

  NameParts parts = split_file_name(n);
  if (parts.stem.empty()) parts.stem = "download";
  for (int k = 1; k <= 9999; ++k) {
    std::string numbered = parts.stem + " (" + std::to_string(k) + ")";
    if (parts.extension) numbered += "." + *parts.extension;
    candidate = folder / numbered;
    if (!destination_taken(candidate, reserved)) return candidate;
  }
  return folder / (parts.stem + "-" + new_uuid_v4());
}

std::optional<std::string> signed_link_identity(std::string_view url_text) {
  if (!is_signed_temporary_url(url_text)) return std::nullopt;
  const auto url = parse_url(url_text);
  if (!url || url->host.empty()) return std::nullopt;
  // The parser resolves dot segments and re-encodes escapes; the identity keeps the path as
  // the link writes it.
  const auto written = web_url::read_url(url_text);
  if (!written) return std::nullopt;
  std::string identity = url->scheme + "://" + url->host;
  if (url->port) identity += ":" + std::to_string(*url->port);
  // An empty path is the root path of an HTTP request.
  return identity + (written->path.empty() ? "/" : written->path);
}

}  // namespace tvl::engine
