/*
 * Locates programs: the running one's path, and others in the absolute folders of PATH.
 */
#include "platform/executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tvl::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  // The link /proc/self/exe names this process's program file; a read error becomes the failure.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

std::string executable_file_name(std::string_view windows_name) {
  std::string name(windows_name);
#ifdef _WIN32
  if (!name.ends_with(".exe")) name += ".exe";
#else
  // Example: "tvl-native-host.exe" loses its last four characters to become "tvl-native-host"; a
  // name without the suffix is kept.
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
#endif
  return name;
}

std::vector<std::filesystem::path> path_folders() {
  const char* path_env = std::getenv("PATH");
  // An unset PATH is treated as empty, which yields no folders.
  std::string_view entries = path_env != nullptr ? path_env : "";
  std::vector<std::filesystem::path> out;
  while (true) {
    const std::size_t colon = entries.find(':');
    const std::string_view entry = entries.substr(0, colon);
    // Empty entries (from "::" or a trailing colon) and relative ones are skipped; e.g.
    // "/bin::lib:/usr/bin" gives /bin and /usr/bin.
    if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return out;
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

Result<std::filesystem::path> find_on_path(std::string_view name) {
  for (const auto& folder : path_folders()) {
    std::filesystem::path candidate = folder / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return fail(std::error_code(ENOENT, std::generic_category()).message());
}

}  // namespace tvl::platform
