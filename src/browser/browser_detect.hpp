#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/app_handle.hpp"

namespace tvl::browser {

inline constexpr std::string_view NO_BROWSER_DETECTED = "no supported Chromium browser was detected";
inline constexpr std::string_view EXTENSION_FOLDER_NOT_FOUND =
    "bundled browser extension folder was not found";
inline constexpr std::string_view RESOURCE_DIR_UNKNOWN = "unable to find the application's resource folder";
inline constexpr std::string_view EXTENSION_FOLDER_NAME = "chrome-extension";
inline constexpr std::string_view EDGE_STORE_PAGE =
    "https://microsoftedge.microsoft.com/addons/detail/tovrel-download-manager/"
    "hbcmkdfalgjnpoeihbcmkdfalgjnpoei";

// One place where a browser may be installed: an environment variable's folder and the Windows path
// of the executable below it.
struct BrowserLocation {
  std::string_view env_var;
  std::string_view relative_path;  // backslash-separated
};

struct SupportedBrowser {
  std::string_view id;
  std::string_view name;
  std::string_view registry_path;  // of the native-messaging key; Opera reads Chrome's
  std::string_view extensions_page;
  std::array<std::optional<BrowserLocation>, 3> locations;  // tried in this order
  // Tried after the locations: the programs the Linux packages put on the PATH, in this order, then
  // the vendor's own install folder. Empty names are no candidates.
  std::array<std::string_view, 4> linux_programs;
  std::string_view linux_install;
};

inline constexpr std::string_view CHROME_BROWSER_ID = "chrome";
inline constexpr std::string_view EDGE_BROWSER_ID = "edge";

// The supported Chromium browsers, in the order of the status rows and of the fallback search.
inline constexpr std::array<SupportedBrowser, 5> SUPPORTED_BROWSERS = {{
    {"chrome",
     "Google Chrome",
     "Google\\Chrome",
     "chrome://extensions",
     {BrowserLocation{"PROGRAMFILES", "Google\\Chrome\\Application\\chrome.exe"},
      BrowserLocation{"PROGRAMFILES(X86)", "Google\\Chrome\\Application\\chrome.exe"},
      BrowserLocation{"LOCALAPPDATA", "Google\\Chrome\\Application\\chrome.exe"}},
     // Chromium reads Chrome's row, as the host's parent-browser table does.
     {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"},
     "/opt/google/chrome/google-chrome"},
    {"edge",
     "Microsoft Edge",
     "Microsoft\\Edge",
     "edge://extensions",
     {BrowserLocation{"PROGRAMFILES", "Microsoft\\Edge\\Application\\msedge.exe"},
      BrowserLocation{"PROGRAMFILES(X86)", "Microsoft\\Edge\\Application\\msedge.exe"},
      BrowserLocation{"LOCALAPPDATA", "Microsoft\\Edge\\Application\\msedge.exe"}},
     {"microsoft-edge-stable", "microsoft-edge"},
     "/opt/microsoft/msedge/microsoft-edge"},
    {"brave",
     "Brave",
     "BraveSoftware\\Brave-Browser",
     "brave://extensions",
     {BrowserLocation{"PROGRAMFILES", "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
      BrowserLocation{"PROGRAMFILES(X86)", "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
      BrowserLocation{"LOCALAPPDATA", "BraveSoftware\\Brave-Browser\\Application\\brave.exe"}},
     {"brave-browser", "brave-browser-stable", "brave"},
     "/opt/brave.com/brave/brave-browser"},
    {"vivaldi",
     "Vivaldi",
     "Vivaldi",
     "vivaldi://extensions",
     {BrowserLocation{"LOCALAPPDATA", "Vivaldi\\Application\\vivaldi.exe"},
      BrowserLocation{"PROGRAMFILES", "Vivaldi\\Application\\vivaldi.exe"}, std::nullopt},
     {"vivaldi-stable", "vivaldi"},
     "/opt/vivaldi/vivaldi"},
    {"opera",
     "Opera",
     "Google\\Chrome",
     "opera://extensions",
     {BrowserLocation{"LOCALAPPDATA", "Programs\\Opera\\opera.exe"},
      BrowserLocation{"LOCALAPPDATA", "Programs\\Opera GX\\opera.exe"}, std::nullopt},
     {"opera"},
     ""},
}};

// The row of `id` by exact comparison; any other text is Chrome's row.
const SupportedBrowser& supported_browser(std::string_view id);

// Where the row's executable may be, in search order: the Windows locations, then the Linux programs
// in each absolute PATH folder, then the vendor's folder. A variable that is unset, empty or not an
// absolute path gives no candidate, so a browser is never looked for relative to the working folder.
std::vector<std::filesystem::path> browser_candidates(const SupportedBrowser& browser);

// The first candidate of the row that exists (for the Linux ones: an executable file).
std::optional<std::filesystem::path> find_browser_executable(const SupportedBrowser& browser);

struct ResolvedBrowser {
  std::filesystem::path executable;
  std::string_view extensions_page;
};

// The row chosen by `id` with its first found executable; nothing when none is installed.
std::optional<ResolvedBrowser> resolve_browser(std::string_view id);

// Starts the browser `id` (Chrome when absent) on its extensions page, or else the first installed
// browser of the table; not waited for.
Status open_extensions_page(std::optional<std::string_view> id);

// The unpacked extension in the application's resource folder (not checked for existence).
Result<std::filesystem::path> extension_resource_dir(const platform::AppHandle& app);

// The extension folder is there as a folder; anything else would make Explorer open a file instead.
bool extension_folder_exists(const std::filesystem::path& folder);

// Opens an https link after its allowed-host check.
using HttpsLinkOpener = std::function<Status(std::string_view url)>;

// Command `open_browser_extensions_page`: null or the error.
Result<json::Json> open_browser_extensions_page();

// Command `prepare_browser_extension`: registers the host, then opens Edge's store page through
// `open_https_link` for `edge` and a browser's extensions page for any other or no id.
Result<json::Json> prepare_browser_extension(const std::optional<std::string>& browser_id,
                                             const HttpsLinkOpener& open_https_link);

// Command `open_extension_folder`: shows the unpacked extension's folder in the file manager.
Result<json::Json> open_extension_folder(const platform::AppHandle& app);

}  // namespace tvl::browser
