/*
 * Finds an installed Chromium-family browser from the SUPPORTED_BROWSERS table and starts it, and
 * carries out the app commands that open its extensions page, Edge's store page or the bundled
 * extension's folder. A row's candidates come first from Windows environment-variable folders,
 * then from Linux program names in each PATH folder, then from the vendor folder; the first usable
 * one is the browser's executable. open_extensions_page tries the requested row and then every row
 * in table order, so some installed browser is opened when the requested one is absent.
 */
#include "browser/browser_detect.hpp"

#include <cstdlib>
#include <system_error>

#include "browser/host_registration.hpp"
#include "platform/executable.hpp"
#include "platform/opener.hpp"
#include "platform/spawn.hpp"

namespace tvl::browser {

namespace {

// The Windows path below the variable's folder, one component per backslash, so that it lands in
// real sub-folders on any platform.
std::filesystem::path join_windows_relative(std::filesystem::path base, std::string_view relative) {
  // For base /x and Google\Chrome\Application\chrome.exe this gives
  // /x/Google/Chrome/Application/chrome.exe; an empty text leaves base unchanged.
  while (!relative.empty()) {
    auto sep = relative.find('\\');
    base /= std::filesystem::path(std::string(relative.substr(0, sep)));
    if (sep == std::string_view::npos) break;
    relative.remove_prefix(sep + 1);
  }
  return base;
}

bool path_exists(const std::filesystem::path& p) {
  // Any filesystem error counts as absent instead of being raised.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

const SupportedBrowser& supported_browser(std::string_view id) {
  for (const auto& b : SUPPORTED_BROWSERS) {
    if (b.id == id) return b;
  }
  // An unknown id falls back to Chrome's row, the first in the table.
  return SUPPORTED_BROWSERS.front();
}

namespace {

std::vector<std::filesystem::path> windows_candidates(const SupportedBrowser& browser) {
  std::vector<std::filesystem::path> out;
  for (const auto& location : browser.locations) {
    // Empty slots, such as the third location of Vivaldi and Opera, give no candidate.
    if (!location) continue;
    const char* value = std::getenv(std::string(location->env_var).c_str());
    if (value == nullptr || *value == '\0') continue;
    std::filesystem::path base(value);
    if (!base.is_absolute()) continue;
    out.push_back(join_windows_relative(std::move(base), location->relative_path));
  }
  return out;
}

std::vector<std::filesystem::path> linux_candidates(const SupportedBrowser& browser) {
  std::vector<std::filesystem::path> out;
  const auto folders = platform::path_folders();
  for (std::string_view program : browser.linux_programs) {
    if (program.empty()) continue;
    // Programs form the outer loop, so every PATH folder is tried for the first name before any
    // folder is tried for the second.
    for (const auto& folder : folders) out.push_back(folder / program);
  }
  // Opera's row has no vendor folder, so it gets PATH candidates only.
  if (!browser.linux_install.empty()) out.emplace_back(browser.linux_install);
  return out;
}

}  // namespace

std::vector<std::filesystem::path> browser_candidates(const SupportedBrowser& browser) {
  auto out = windows_candidates(browser);
  auto more = linux_candidates(browser);
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

std::optional<std::filesystem::path> find_browser_executable(const SupportedBrowser& browser) {
  // A Windows candidate only has to exist; unlike the PATH candidates it is not checked for being
  // executable.
  for (auto& candidate : windows_candidates(browser)) {
    if (path_exists(candidate)) return std::move(candidate);
  }
  // A name on the PATH counts only as a program: a folder or a data file of that name is not one.
  for (auto& candidate : linux_candidates(browser)) {
    if (platform::is_executable_file(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

std::optional<ResolvedBrowser> resolve_browser(std::string_view id) {
  const SupportedBrowser& browser = supported_browser(id);
  auto exe = find_browser_executable(browser);
  if (!exe) return std::nullopt;
  return ResolvedBrowser{std::move(*exe), browser.extensions_page};
}

Status open_extensions_page(std::optional<std::string_view> id) {
  // An unknown id resolves to Chrome's row through supported_browser, and the loop below starts
  // again from the first row, so the requested row may be searched twice.
  auto found = resolve_browser(id.value_or(CHROME_BROWSER_ID));
  for (std::size_t i = 0; !found && i < SUPPORTED_BROWSERS.size(); ++i) {
    found = resolve_browser(SUPPORTED_BROWSERS[i].id);
  }
  if (!found) return fail(std::string(NO_BROWSER_DETECTED));
  // The extensions page is the only argument, and the process is not waited for, so success means
  // only that it was started.
  return platform::spawn_detached(found->executable, {std::string(found->extensions_page)});
}

Result<std::filesystem::path> extension_resource_dir(const platform::AppHandle& app) {
  std::filesystem::path resources = app.resource_dir();
  // An empty resource folder is reported rather than joined, which would yield a relative path.
  if (resources.empty()) return fail(std::string(RESOURCE_DIR_UNKNOWN));
  return resources / EXTENSION_FOLDER_NAME;
}

bool extension_folder_exists(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec);
}

Result<json::Json> open_browser_extensions_page() {
  TVL_TRY(open_extensions_page(std::nullopt));
  return json::Json(nullptr);
}

Result<json::Json> prepare_browser_extension(const std::optional<std::string>& browser_id,
                                             const HttpsLinkOpener& open_https_link) {
  // Registration comes first; if it fails, nothing is opened.
  TVL_TRY(register_native_host());
  if (browser_id && *browser_id == EDGE_BROWSER_ID) {
    // Edge users get the published extension from the store, whether or not Edge is found here.
    TVL_TRY(open_https_link(EDGE_STORE_PAGE));
  } else {
    // Any id other than edge, even an unknown one, is passed on, and open_extensions_page maps it
    // to a row.
    TVL_TRY(open_extensions_page(browser_id ? std::optional<std::string_view>(*browser_id) : std::nullopt));
  }
  return json::Json(nullptr);
}

Result<json::Json> open_extension_folder(const platform::AppHandle& app) {
  TVL_TRY_ASSIGN(std::filesystem::path folder, extension_resource_dir(app));
  // The folder must be a directory before the file manager is asked to open it.
  if (!extension_folder_exists(folder)) return fail(std::string(EXTENSION_FOLDER_NOT_FOUND));
  TVL_TRY(platform::start_explorer(platform::ExplorerAction::open_path, folder.string()));
  return json::Json(nullptr);
}

}  // namespace tvl::browser
