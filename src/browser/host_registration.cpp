/*
 * Registers the native messaging host with browsers in the current user's registry. It finds the
 * host executable beside the running program, writes a JSON manifest naming that host into the
 * integration data directory, and then adds one key per browser whose default value is the
 * manifest's path. Registration and queries both run the external registry tool through run_reg,
 * so a tool that cannot be found or that exits non-zero counts as a failure.
 * install_browser_integration wraps registration as a command whose success value is JSON null.
 */
#include "browser/host_registration.hpp"

#include <algorithm>
#include <system_error>

#include "browser/data_dir.hpp"
#include "browser/handoff/file_io.hpp"
#include "platform/executable.hpp"
#include "platform/private_files.hpp"
#include "platform/process_runner.hpp"

namespace tvl::browser {

namespace {

// Runs the registry tool; true when it started and ended with exit code 0.
bool run_reg(const std::vector<std::string>& args) {
  auto reg = platform::reg_exe_path();
  if (!reg) return false;
  // An empty result means the process never ran, and it counts as false just like a non-zero exit
  // code.
  auto code = platform::run_process(*reg, args);
  return code && *code == 0;
}

}  // namespace

Result<std::filesystem::path> native_host_path() {
  auto exe = platform::current_executable_path();
  if (!exe) return fail(exe.error());
  std::filesystem::path dir = exe->parent_path();
  // parent_path is empty when the executable path has no directory part.
  if (dir.empty()) return fail(std::string(EXECUTABLE_DIR_UNRESOLVED));
  return dir / platform::executable_file_name("tvl-native-host.exe");
}

std::vector<std::string> allowed_extension_ids() {
  std::vector<std::string> ids{std::string(UNPACKED_EXTENSION_ID)};
  // The find keeps the list free of duplicates if both ids were equal; the unpacked id always
  // comes first.
  if (std::ranges::find(ids, STORE_EXTENSION_ID) == ids.end()) ids.emplace_back(STORE_EXTENSION_ID);
  return ids;
}

std::string native_host_registry_key(std::string_view browser_registry_path) {
  std::string key = "HKCU\\Software\\";
  key += browser_registry_path;
  key += "\\NativeMessagingHosts\\";
  key += NATIVE_HOST_NAME;
  return key;
}

std::string native_host_manifest_text(const std::filesystem::path& host_path) {
  json::Json origins = json::Json::array();
  for (const auto& id : allowed_extension_ids()) origins.push_back("chrome-extension://" + id + "/");
  json::Json manifest = {{"name", NATIVE_HOST_NAME},
                         {"description", NATIVE_HOST_DESCRIPTION},
                         {"path", host_path.string()},
                         {"type", "stdio"},
                         {"allowed_origins", std::move(origins)}};
  // Bytes of the path that are not UTF-8 become U+FFFD rather than failing the write.
  return manifest.dump(2, ' ', false, json::Json::error_handler_t::replace);
}

Status register_native_host() {
  TVL_TRY_ASSIGN(std::filesystem::path host, native_host_path());
  std::error_code ec;
  (void)std::filesystem::status(host, ec);
  // Any error from reading the host's status ends registration successfully, and nothing is
  // written.
  if (ec) return {};  // no host beside the program: nothing to register

  TVL_TRY_ASSIGN(std::filesystem::path dir, integration_data_dir());
  TVL_TRY(platform::create_private_folders(dir));

  std::filesystem::path manifest_path = dir / NATIVE_HOST_MANIFEST_FILE;
  // The manifest is written before any key is added, so every key points at a file that already
  // exists.
  TVL_TRY(platform::write_private_file(manifest_path, native_host_manifest_text(host)));

  // A browser whose key cannot be written is skipped; the others still get theirs.
  for (std::string_view browser : BROWSER_REGISTRY_PATHS) {
    // "/ve" targets the key's default value, and "/f" overwrites without asking. The returned
    // result is deliberately dropped.
    run_reg({"ADD", native_host_registry_key(browser), "/ve", "/t", "REG_SZ", "/d", manifest_path.string(),
             "/f"});
  }
  return {};
}

bool is_native_host_registered(std::string_view browser_registry_path) {
  // This queries only the default value; the result is true only when the tool exits with code 0.
  return run_reg({"QUERY", native_host_registry_key(browser_registry_path), "/ve"});
}

Result<json::Json> install_browser_integration() {
  TVL_TRY(register_native_host());
  return json::Json(nullptr);
}

}  // namespace tvl::browser
