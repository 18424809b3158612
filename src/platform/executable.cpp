#include "platform/executable.hpp"

#include <system_error>

namespace tvl::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

std::string executable_file_name(std::string_view windows_name) {
  std::string name(windows_name);
#ifdef _WIN32
  if (!name.ends_with(".exe")) name += ".exe";
#else
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
#endif
  return name;
}

}  // namespace tvl::platform
