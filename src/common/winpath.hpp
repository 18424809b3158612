#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Windows path rules on path text (UTF-8), the same on every host: `\` and `/` separate
// components, except after a verbatim prefix (`\\?\`), where only `\` does.
namespace tvl::winpath {

enum class PrefixKind { Verbatim, VerbatimUnc, VerbatimDisk, DeviceNs, Unc, Disk };

struct Prefix {
  PrefixKind kind;
  std::size_t length;  // bytes of the text the prefix spans
  bool verbatim() const {
    return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc ||
           kind == PrefixKind::VerbatimDisk;
  }
};

bool is_separator(char c);

// `C:`, `\\server\share`, `\\?\C:`, `\\?\UNC\server\share`, `\\?\name`, `\\.\device`; none otherwise.
std::optional<Prefix> parse_prefix(std::string_view path);

// The last name component. A trailing separator and `.` components do not count; a root
// (`D:\`, `\\server\share\`), a bare drive (`D:`) and a path ending in `..` have none.
std::optional<std::string_view> file_name(std::string_view path);

// `name` appended to `base` as Windows joins paths: a backslash goes between them unless `base`
// is empty, ends in a separator or is a bare drive (`D:` + `x` is `D:x`). An absolute `name`
// replaces `base`; one with a root but no prefix keeps only the prefix of `base`. After a
// verbatim prefix the result is rebuilt from its components, since `.` and `..` are not resolved there.
std::string join(std::string_view base, std::string_view name);

}  // namespace tvl::winpath
