/*
 * Sorts a download into a category and picks the folder it is saved in. The category comes first
 * from the name's extension, lowered and matched exactly against a fixed table whose rows are
 * tried in order. Only when no extension matches is the content type used, through its prefixes
 * and substrings, and anything left over is "Other". download_folder then places the file under
 * the configured root, in the category's folder when sorting is on.
 */
#include "engine/categories.hpp"

#include <array>
#include <initializer_list>

#include "common/text.hpp"
#include "engine/file_names.hpp"

namespace tvl::engine {
namespace {

struct CategoryExtensions {
  std::string_view category;
  std::initializer_list<std::string_view> extensions;
};

// Built once, on first call. Entries are compared exactly with the lowered extension, so each must
// be written in lower case; the first row holding a match wins.
const std::array<CategoryExtensions, 6>& extension_table() {
  static const std::array<CategoryExtensions, 6> table = {{
      {"Programs", {"exe", "msi", "bat", "cmd", "com", "jar", "msix", "appx", "appxbundle"}},
      {"Compressed", {"7z", "gz", "xz", "zip", "rar", "tar", "bz2", "zst", "tgz", "cab", "iso"}},
      {"Images", {"jpg", "png", "gif", "bmp", "svg", "tif", "jpeg", "webp", "tiff", "heic", "avif"}},
      {"Videos", {"ts", "mp4", "mkv", "avi", "mov", "m4v", "mpg", "wmv", "webm", "mpeg"}},
      {"Audio", {"mp3", "wav", "aac", "m4a", "ogg", "wma", "flac", "opus"}},
      {"Documents", {"md", "pdf", "doc", "xls", "ppt", "txt", "csv", "rtf", "docx", "xlsx", "pptx", "epub"}},
  }};
  return table;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string categorize_download(std::string_view name, std::optional<std::string_view> content_type) {
  if (const auto ext = split_file_name(name).extension) {
    const std::string lower = text::ascii_lower(*ext);
    for (const auto& row : extension_table())
      for (auto e : row.extensions)
        if (lower == e) return std::string(row.category);
  }
  if (!content_type) return "Other";
  const std::string ct = text::ascii_lower(*content_type);
  if (ct.starts_with("image/")) return "Images";
  if (ct.starts_with("video/")) return "Videos";
  if (ct.starts_with("audio/")) return "Audio";
  // Substring tests: "application/x-7z-compressed" matches through "7z". Image, video and audio
  // types have already returned, so they never reach these tests.
  if (contains(ct, "zip") || contains(ct, "rar") || contains(ct, "7z") || contains(ct, "compressed"))
    return "Compressed";
  // A type such as "application/vnd.openxmlformats-officedocument.wordprocessingml.document" lands
  // here through "document".
  if (contains(ct, "pdf") || contains(ct, "document")) return "Documents";
  if (ct.starts_with("text/")) return "Documents";
  return "Other";
}

std::filesystem::path download_folder(std::optional<std::string_view> save_dir,
                                      const settings::AppSettings& settings, std::string_view category) {
  // A blank save_dir falls through to the root, and a given save_dir is never joined with the
  // category.
  if (save_dir && !is_blank_text(*save_dir)) return std::filesystem::path(*save_dir);
  std::filesystem::path folder(settings.download_root);
  if (settings.auto_categorize) folder /= std::string(category);
  return folder;
}

}  // namespace tvl::engine
