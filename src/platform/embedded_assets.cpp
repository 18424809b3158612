/*
 * Finds an embedded file by its path.
 */
#include "platform/embedded_assets.hpp"

#include <algorithm>

namespace tvl::platform {

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto all = embedded_assets();
  // Binary search of the path-sorted table; on a miss it lands on a neighbour, which fails the
  // check below.
  auto it = std::ranges::lower_bound(all, path, {}, &EmbeddedAsset::path);
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace tvl::platform
