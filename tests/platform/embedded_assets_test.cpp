/*
 * Checks the assets embedded in the build against the asset folder on disk. The set of relative
 * paths must match, and each entry must decompress to the file's exact bytes and recorded size.
 * Lookup must accept an optional leading slash, MIME types must follow the extension, and the
 * Brotli decoder must refuse a wrong expected size or damaged input. Every test reads the same
 * table through embedded_assets() or find_embedded_asset().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/embedded_assets.hpp"
#include "support/files.hpp"

namespace tvl::platform {
namespace {

namespace fs = std::filesystem;
using test::read_text;

TEST(EmbeddedAssets, EveryFileOfTheFolderIsEmbeddedAndDecompressesToItsBytes) {
  const fs::path dir = TVL_ASSET_DIR;
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // generic_string gives a relative path with forward slashes, for example "assets/app.js",
    // which is the form the embedded paths are compared in. Folders are skipped, so only files
    // count.
    if (entry.is_regular_file()) on_disk.insert(fs::relative(entry.path(), dir).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& asset : embedded_assets()) embedded.insert(std::string(asset.path));
  EXPECT_EQ(embedded, on_disk);
  // The set comparison runs first so that every differing path is reported. Only then does the
  // absence of index.html stop the test, since later tests rely on it.
  ASSERT_TRUE(on_disk.contains("index.html"));

  for (const auto& asset : embedded_assets()) {
    SCOPED_TRACE(std::string(asset.path));
    std::string source = read_text(dir / asset.path);
    // size records the uncompressed length, so it must equal the length of the file on disk.
    EXPECT_EQ(asset.size, source.size());
    auto body = decompress(asset);
    ASSERT_TRUE(body) << body.error().full();
    EXPECT_EQ(*body, source);
    // Stored compressed, not merely wrapped.
    if (source.size() > 512) {
      // Brotli can make a very small file larger, so the shrink check only applies above 512
      // bytes.
      EXPECT_LT(asset.brotli.size(), source.size());
    }
  }
}

TEST(EmbeddedAssets, LooksUpByPathWithOrWithoutLeadingSlash) {
  const EmbeddedAsset* index = find_embedded_asset("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
  // Both spellings must return the same table entry, not an equal copy.
  EXPECT_EQ(find_embedded_asset("/index.html"), index);
  for (std::string_view missing :
       {"", "/", "index.htm", "assets", "assets/", "../index.html", "INDEX.HTML"}) {
    // Matching is exact and case-sensitive. A missing extension letter, a bare folder name, a
    // parent reference, upper case, the empty string and a lone slash all find nothing.
    EXPECT_EQ(find_embedded_asset(missing), nullptr) << missing;
  }
}

TEST(EmbeddedAssets, MimeTypesFollowTheExtension) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
  };
  int checked = 0;
  for (const auto& asset : embedded_assets()) {
    for (const auto& [ext, type] : expected) {
      // A path is counted each time it ends with one of the listed extensions. Unlisted types such
      // as fonts of other formats are not checked.
      if (asset.path.ends_with(ext)) {
        EXPECT_EQ(asset.mime_type, type) << asset.path;
        ++checked;
      }
    }
  }
  // The placeholder and the real front end both have a page and a style sheet.
  EXPECT_GE(checked, 2);
}

TEST(EmbeddedAssets, BrotliDecompressRefusesWrongSizesAndGarbage) {
  const EmbeddedAsset* index = find_embedded_asset("index.html");
  ASSERT_NE(index, nullptr);
  // The second argument is the expected decompressed size. One byte short or one byte over is
  // refused, so the decoder demands the exact length. A stream cut to half its length and bytes
  // that are not Brotli are refused as well.
  EXPECT_FALSE(brotli_decompress(index->brotli, index->size - 1));
  EXPECT_FALSE(brotli_decompress(index->brotli, index->size + 1));
  EXPECT_FALSE(brotli_decompress(index->brotli.substr(0, index->brotli.size() / 2), index->size));
  EXPECT_FALSE(brotli_decompress("not brotli at all", 10));
}

}  // namespace
}  // namespace tvl::platform
