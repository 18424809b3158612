#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/known_folders.hpp"
#include "platform/private_files.hpp"

namespace tvl::settings {
namespace {

namespace fs = std::filesystem;

constexpr const char* CREATE_ROOT_ERROR = "create TovDownloadManager folder";
constexpr const char* WRITE_SETTINGS_ERROR = "write TVL settings";
constexpr const char* RECORD_NAME = "struct AppSettings";

constexpr std::array<const char*, 11> FIELD_NAMES = {"theme",
                                                     "download_root",
                                                     "auto_categorize",
                                                     "default_connections",
                                                     "max_active_downloads",
                                                     "retry_count",
                                                     "retry_delay_ms",
                                                     "bandwidth_limit_kbps",
                                                     "close_to_tray",
                                                     "start_with_windows",
                                                     "check_for_updates"};

constexpr std::array<const char*, 7> CATEGORY_FOLDERS = {"Programs", "Compressed", "Images", "Videos",
                                                         "Audio",    "Documents",  "Other"};

std::string field_what(std::size_t index) {
  return std::string("`") + FIELD_NAMES[index] + "` of " + RECORD_NAME;
}

// Integers built in code are signed in the JSON library; a non-negative one is a valid value.
Result<std::uint64_t> read_unsigned(const json::Json& v, std::string_view what) {
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return json::read_u64(v, what);
}

template <class T, class Reader>
Status assign(T& out, Reader read, const json::Json& v, std::size_t index) {
  auto r = read(v, field_what(index));
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

Status read_field(AppSettings& s, std::size_t index, const json::Json& v) {
  switch (index) {
    case 0:
      return assign(s.theme, json::read_string, v, index);
    case 1:
      return assign(s.download_root, json::read_string, v, index);
    case 2:
      return assign(s.auto_categorize, json::read_bool, v, index);
    case 3:
      return assign(s.default_connections, read_unsigned, v, index);
    case 4:
      return assign(s.max_active_downloads, read_unsigned, v, index);
    case 5:
      return assign(s.retry_count, read_unsigned, v, index);
    case 6:
      return assign(s.retry_delay_ms, read_unsigned, v, index);
    case 7:
      return assign(s.bandwidth_limit_kbps, read_unsigned, v, index);
    case 8:
      return assign(s.close_to_tray, json::read_bool, v, index);
    case 9:
      return assign(s.start_with_windows, json::read_bool, v, index);
    default:
      return assign(s.check_for_updates, json::read_bool, v, index);
  }
}

#ifndef _WIN32
// The last component of a POSIX path; `.` components and trailing slashes do not count, and a
// path ending in `..` or made of slashes only has none.
std::optional<std::string_view> posix_file_name(std::string_view path) {
  while (!path.empty()) {
    while (path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") {
      path.remove_suffix(1);
      continue;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}
#endif

std::string normalize_download_root(const std::string& root) {
  if (text::trim_unicode_space(root).empty()) return text::to_utf8_lossy(default_download_root().string());
#ifndef _WIN32
  // A POSIX root written with slashes only is read and joined the host's way: `//x` is a folder
  // here, not a network share, and a backslash would become part of a file name rather than
  // separate a folder.
  if (root.starts_with('/') && root.find('\\') == std::string::npos) {
    const auto name = posix_file_name(root);
    if (name && text::ascii_iequals(*name, DOWNLOAD_ROOT_FOLDER_NAME)) return root;
    return root + (root.ends_with('/') ? "" : "/") + DOWNLOAD_ROOT_FOLDER_NAME;
  }
#endif
  const auto name = winpath::file_name(root);
  if (name && text::ascii_iequals(*name, DOWNLOAD_ROOT_FOLDER_NAME)) return root;
  return text::to_utf8_lossy(winpath::join(root, DOWNLOAD_ROOT_FOLDER_NAME));
}

std::uint64_t clamp(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

std::string errno_message(int err) {
  return std::system_category().message(err);
}

// A file that may not be written is not replaced either: the rename would get round its mode.
// Write bits count rather than access(), which lets the superuser write anything.
Status check_writable(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_message(errno));
  }
  if (S_ISREG(st.st_mode) && ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0))
    return fail(errno_message(EACCES));
  return {};
}

// Readers and a crash see either the old file or the whole new one. The new file keeps the
// owner's part of the mode and, where allowed, the owner of the one it replaces; group and others
// never get access.
Status replace_file(const fs::path& target, std::string_view bytes) {
  TVL_TRY(check_writable(target));
  const files::ReplacePolicy policy{.mode = platform::PRIVATE_FILE_MODE, .durable = true, .keep_owner = true};
  if (const auto err = files::replace_file(target, bytes, policy)) return fail(err.message());
  return {};
}

}  // namespace

std::optional<std::size_t> app_settings_field_index(std::string_view key) {
  for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    if (key == FIELD_NAMES[i]) return i;
  }
  return std::nullopt;
}

fs::path default_download_root() {
  fs::path base;
  if (auto downloads = platform::downloads_folder()) {
    base = *downloads;
  } else if (auto profile = platform::user_profile_folder()) {
    base = *profile;
  } else {
    base = ".";
  }
  return base / DOWNLOAD_ROOT_FOLDER_NAME;
}

AppSettings default_app_settings() {
  AppSettings s;
  s.download_root = text::to_utf8_lossy(default_download_root().string());
  return s;
}

Result<AppSettings> app_settings_from_json(const json::Json& value) {
  AppSettings s = default_app_settings();
  if (value.is_object()) {
    for (const auto& [key, field] : value.items()) {
      if (auto index = app_settings_field_index(key)) TVL_TRY(read_field(s, *index, field));
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > FIELD_NAMES.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + RECORD_NAME + " with " +
                  std::to_string(FIELD_NAMES.size()) + " elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) TVL_TRY(read_field(s, i, value[i]));
    return s;
  }
  return fail("invalid type: " + json::kind_name(value) + ", expected " + RECORD_NAME);
}

Result<AppSettings> parse_app_settings(std::string_view text) {
  // Only the record's own keys must be unique; anything else is skipped with its value, whatever it holds.
  json::ReadOptions<json::Json> options;
  options.unique_key = [](int depth, std::string_view key) {
    return depth == 1 && app_settings_field_index(key).has_value();
  };
  TVL_TRY_ASSIGN(auto value, json::read_document<json::Json>(text, options));
  return app_settings_from_json(value);
}

AppSettings load_settings(const fs::path& settings_path) {
  std::error_code ec;
  const auto status = fs::status(settings_path, ec);
  if (ec || !fs::exists(status)) return default_app_settings();
  // Read only when it is a regular file of sane size: a FIFO or a device in its place counts as
  // unreadable rather than blocking or filling memory.
  auto text = platform::read_regular_file(settings_path, platform::MAX_SETTINGS_FILE_BYTES);
  if (!text || !text::is_valid_utf8(*text)) return default_app_settings();
  auto parsed = parse_app_settings(*text);
  if (!parsed) return default_app_settings();
  return normalize_settings(std::move(*parsed));
}

AppSettings normalize_settings(AppSettings s) {
  if (s.theme != "dark" && s.theme != "light") s.theme = "light";
  s.download_root = normalize_download_root(s.download_root);
  s.default_connections = clamp(s.default_connections, 1, 32);
  s.max_active_downloads = clamp(s.max_active_downloads, 1, 10);
  s.retry_count = clamp(s.retry_count, 0, 10);
  s.retry_delay_ms = clamp(s.retry_delay_ms, 250, 15'000);
  s.bandwidth_limit_kbps = clamp(s.bandwidth_limit_kbps, 0, 10'000'000);
  return s;
}

Status ensure_download_folders(const AppSettings& settings) {
  const fs::path root(settings.download_root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(Error(ec.message()).context(CREATE_ROOT_ERROR));
  if (!settings.auto_categorize) return {};
  for (const char* category : CATEGORY_FOLDERS) {
    fs::create_directories(root / category, ec);
    if (ec) return fail(ec.message());
  }
  return {};
}

Status write_settings_file(const fs::path& settings_path, const SharedSettings& shared) {
  const fs::path folder = settings_path.parent_path();
  if (!folder.empty()) TVL_TRY(platform::create_private_folders(folder));
  const std::string bytes = serialize_app_settings_pretty(settings_snapshot(shared));
  auto written = replace_file(settings_path, bytes);
  if (!written) return fail(std::move(written.error()).context(WRITE_SETTINGS_ERROR));
  return {};
}

json::Json app_settings_to_json(const AppSettings& s) {
  json::Json j = json::Json::object();
  j["theme"] = s.theme;
  j["download_root"] = s.download_root;
  j["auto_categorize"] = s.auto_categorize;
  j["default_connections"] = s.default_connections;
  j["max_active_downloads"] = s.max_active_downloads;
  j["retry_count"] = s.retry_count;
  j["retry_delay_ms"] = s.retry_delay_ms;
  j["bandwidth_limit_kbps"] = s.bandwidth_limit_kbps;
  j["close_to_tray"] = s.close_to_tray;
  j["start_with_windows"] = s.start_with_windows;
  j["check_for_updates"] = s.check_for_updates;
  return j;
}

std::string serialize_app_settings(const AppSettings& settings) {
  return json::dump_compact(app_settings_to_json(settings));
}

std::string serialize_app_settings_pretty(const AppSettings& settings) {
  return json::dump_pretty(app_settings_to_json(settings));
}

}  // namespace tvl::settings
