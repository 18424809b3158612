#include "common/user_folder.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.hpp"

namespace tvl {
namespace {

namespace fs = std::filesystem;

// Whether `path` is `base` or lies below it, both written out without dot segments.
bool lies_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Without dot segments; links are resolved as far as the path exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// An XDG base folder: the variable when it holds an absolute path (XDG ignores any other value),
// else `fallback` below the home folder.
std::optional<fs::path> xdg_folder(const char* variable, const char* fallback,
                                   const std::optional<fs::path>& home) {
  if (const char* v = std::getenv(variable); v && *v && fs::path(v).is_absolute()) return fs::path(v);
  if (home) return *home / fallback;
  return std::nullopt;
}

// Whether `path` is a hidden entry directly in `home`, or lies below one.
bool in_hidden_folder_of(const fs::path& path, const fs::path& home) {
  if (!lies_within(path, home)) return false;
  const fs::path rest = path.lexically_relative(home);
  if (rest.empty() || rest == ".") return false;
  const std::string first = rest.begin()->string();
  return first.size() > 1 && first.front() == '.' && first != "..";
}

}  // namespace

Status check_outside_user_settings(std::string_view folder, std::string_view what) {
  const fs::path path = fs::path(std::string(folder)).lexically_normal();
  if (!path.is_absolute()) return {};
  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME"); h && *h && fs::path(h).is_absolute())
    home = fs::path(h).lexically_normal();
  std::vector<fs::path> bases;
  for (const auto& base :
       {xdg_folder("XDG_CONFIG_HOME", ".config", home), xdg_folder("XDG_DATA_HOME", ".local/share", home)})
    if (base) bases.push_back(base->lexically_normal());
  // Spelled as given and with links resolved, on both sides, so that no link leads around the test.
  const fs::path real = resolved(path);
  const auto inside = [&](const fs::path& base) {
    return lies_within(path, base) || lies_within(real, resolved(base));
  };
  bool refused = std::any_of(bases.begin(), bases.end(), inside);
  if (!refused && home) {
    const fs::path real_home = resolved(*home);
    refused = in_hidden_folder_of(path, *home) || in_hidden_folder_of(real, real_home);
  }
  if (refused)
    return fail(std::string(what) +
                " lies inside the user's configuration or data folders: " + std::string(folder));
  return {};
}

Status check_user_folder(std::string_view folder, const fs::path& data_dir, std::string_view what) {
  TVL_TRY(text::refuse_control_characters(folder, what));
  const fs::path path{std::string(folder)};
  if (!path.is_absolute())
    return fail(std::string(what) + " must be an absolute path: " + std::string(folder));
  if (data_dir.empty()) return {};
  const fs::path data = resolved(data_dir.lexically_normal());
  if (lies_within(path.lexically_normal(), data_dir.lexically_normal()) ||
      lies_within(resolved(path.lexically_normal()), data)) {
    return fail(std::string(what) + " lies inside the application data folder: " + std::string(folder));
  }
  return {};
}

}  // namespace tvl
