/*
 * Checks how a download's category is picked from its file name and content type. It also checks
 * how its folder is picked: an explicit save folder, or the settings' root plus the category.
 */
#include "engine/categories.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tvl::engine {
namespace {

TEST(CategorizeDownload, UsesTheExtensionThenTheContentType) {
  struct Case {
    std::string name;
    std::optional<std::string_view> content_type;
    std::string expected;
  };
  // The extension wins over the content type, as clip.webm with a PDF type shows. The type is used
  // only without a known extension, and it is matched regardless of letter case or parameters. A
  // leading-dot name like .bashrc has no extension.
  const Case cases[] = {
      {"setup.EXE", std::nullopt, "Programs"},
      {"bundle.appxbundle", std::nullopt, "Programs"},
      {"clip.webm", "application/pdf", "Videos"},
      {"archive.tar.gz", std::nullopt, "Compressed"},
      {"photo.HEIC", std::nullopt, "Images"},
      {"song.opus", std::nullopt, "Audio"},
      {"notes.md", std::nullopt, "Documents"},
      {"stream.ts", std::nullopt, "Videos"},
      {"noext", "application/pdf", "Documents"},
      {"data.bin", "application/octet-stream", "Other"},
      {"page", "text/plain", "Documents"},
      {"page", std::nullopt, "Other"},
      {"x", "IMAGE/png", "Images"},
      {"x", "video/mp4", "Videos"},
      {"x", "audio/mpeg", "Audio"},
      {"x", "application/x-7z-compressed", "Compressed"},
      {"x", "application/vnd.rar", "Compressed"},
      {"x", "application/zip", "Compressed"},
      {"x", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Documents"},
      {"x", "text/html; charset=utf-8", "Documents"},
      {"x", "application/json", "Other"},
      {".bashrc", std::nullopt, "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(categorize_download(c.name, c.content_type), c.expected) << c.name;
}

TEST(DownloadFolder, UsesSaveDirUnlessBlank) {
  settings::AppSettings s;
  s.download_root = "/home/user/TovDownloadManager";
  // A non-blank save folder is used exactly as given, trailing blank included; a blank or absent
  // one falls back to root plus category.
  EXPECT_EQ(download_folder("/picked ", s, "Videos"), std::filesystem::path("/picked "));
  EXPECT_EQ(download_folder("   ", s, "Videos"),
            std::filesystem::path("/home/user/TovDownloadManager/Videos"));
  EXPECT_EQ(download_folder(std::nullopt, s, "Videos"),
            std::filesystem::path("/home/user/TovDownloadManager/Videos"));
  // With auto categorize off, the category subfolder is dropped.
  s.auto_categorize = false;
  EXPECT_EQ(download_folder(std::nullopt, s, "Videos"),
            std::filesystem::path("/home/user/TovDownloadManager"));
}

}  // namespace
}  // namespace tvl::engine
