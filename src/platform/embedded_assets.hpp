#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvl::platform {

// One file of the front end, stored brotli-compressed inside the program.
struct EmbeddedAsset {
  std::string_view path;  // relative to the site root, without a leading slash: "index.html"
  std::string_view mime_type;
  std::string_view brotli;  // the compressed bytes
  std::size_t size;         // the original size
};

// Every embedded file, sorted by path. Defined by the generated source of the library tvl_assets.
std::span<const EmbeddedAsset> embedded_assets();

// The file at `path` ("index.html", "assets/app.js"; a leading slash is allowed), or null.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// Decompresses a brotli stream that must give exactly `expected_size` bytes.
Result<std::string> brotli_decompress(std::string_view compressed, std::size_t expected_size);

inline Result<std::string> decompress(const EmbeddedAsset& asset) {
  return brotli_decompress(asset.brotli, asset.size);
}

}  // namespace tvl::platform
