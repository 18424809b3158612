#include "platform/known_folders.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace tvl::platform {

namespace {

// A variable counts only when it is set, non-empty and an absolute path; XDG treats relative values as
// invalid, so they are skipped rather than resolved against the working directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<std::filesystem::path> home_folder() {
  if (auto home = absolute_env("HOME")) return *home;
  return fail("HOME is not set to an absolute path");
}

}  // namespace

Result<std::filesystem::path> local_app_data_folder() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data;
  auto home = home_folder();
  if (!home) return fail(home.error().context("local application data folder not found"));
  return *home / ".local" / "share";
}

Result<std::filesystem::path> downloads_folder() {
  if (auto downloads = absolute_env("XDG_DOWNLOAD_DIR")) return *downloads;
  auto home = home_folder();
  if (!home) return fail(home.error().context("downloads folder not found"));
  return *home / "Downloads";
}

Result<std::filesystem::path> user_profile_folder() {
  auto home = home_folder();
  if (!home) return fail(home.error().context("user profile folder not found"));
  return *home;
}

}  // namespace tvl::platform
