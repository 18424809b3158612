#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tvl::settings {

struct AppSettings {
  std::string theme = "light";
  std::string download_root;
  bool auto_categorize = true;
  std::uint64_t default_connections = 12;
  std::uint64_t max_active_downloads = 3;
  std::uint64_t retry_count = 4;
  std::uint64_t retry_delay_ms = 1200;
  std::uint64_t bandwidth_limit_kbps = 0;
  bool close_to_tray = true;
  bool start_with_windows = false;
  bool check_for_updates = true;

  bool operator==(const AppSettings&) const = default;
};

// The record in memory, shared by every thread; readers copy it out with settings_snapshot.
class SharedSettings {
 public:
  explicit SharedSettings(AppSettings value) : value_(std::move(value)) {}
  AppSettings snapshot() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void replace(AppSettings value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  AppSettings value_;
};

// Name of the folder that every download root ends in.
inline constexpr const char* DOWNLOAD_ROOT_FOLDER_NAME = "TovDownloadManager";
// Names the download root in the errors of folder checks.
inline constexpr std::string_view DOWNLOAD_ROOT_WHAT = "download root";

// Position of a key in the record (0 .. 10), none for keys the record does not have.
std::optional<std::size_t> app_settings_field_index(std::string_view key);

std::filesystem::path default_download_root();
AppSettings default_app_settings();

// Reads a record by the strict rules (missing keys take defaults, unknown keys are skipped,
// a repeated key or a wrong type is an error).
Result<AppSettings> app_settings_from_json(const json::Json& value);
Result<AppSettings> parse_app_settings(std::string_view text);

AppSettings load_settings(const std::filesystem::path& settings_path);
AppSettings normalize_settings(AppSettings settings);
Status ensure_download_folders(const AppSettings& settings);
Status write_settings_file(const std::filesystem::path& settings_path, const SharedSettings& shared);
inline AppSettings settings_snapshot(const SharedSettings& shared) {
  return shared.snapshot();
}

json::Json app_settings_to_json(const AppSettings& settings);
// Compact form, as the settings commands answer.
std::string serialize_app_settings(const AppSettings& settings);
// The form of settings.json: two-space indentation, no line break at the end.
std::string serialize_app_settings_pretty(const AppSettings& settings);

}  // namespace tvl::settings
