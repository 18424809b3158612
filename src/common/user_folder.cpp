#include "common/user_folder.hpp"

#include <string>
#include <system_error>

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

}  // namespace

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
