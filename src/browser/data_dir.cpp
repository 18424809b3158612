/*
 * Resolves the Tovrel/TVL folder under the platform's local app data folder, adding a
 * caller-specific error text as context to the platform's error for each of the two public entry
 * points.
 */
#include "browser/data_dir.hpp"

#include "platform/known_folders.hpp"

namespace tvl::browser {

namespace {

Result<std::filesystem::path> data_dir(std::string_view error_text) {
  auto base = platform::local_app_data_folder();
  if (!base) return fail(base.error().context(std::string(error_text)));
  return *base / "Tovrel" / "TVL";
}

}  // namespace

Result<std::filesystem::path> integration_data_dir() {
  return data_dir(LOCALAPPDATA_NOT_FOUND);
}

Result<std::filesystem::path> app_data_dir() {
  return data_dir(DATA_DIR_NOT_FOUND);
}

}  // namespace tvl::browser
