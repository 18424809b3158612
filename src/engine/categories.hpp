#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "engine/segments.hpp"
#include "settings/settings.hpp"

namespace tvl::engine {

inline constexpr std::string_view FALLBACK_FILE_NAME = "download.bin";

// Stem and extension: the extension follows the last dot unless that dot opens the name
// (archive.tar.gz -> archive.tar + gz, .bashrc -> no extension, "a." -> a + empty extension).
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
NameParts split_file_name(std::string_view name);

// Programs, Compressed, Images, Videos, Audio, Documents or Other: by extension first, then
// by content type.
std::string categorize_download(std::string_view name, std::optional<std::string_view> content_type);

// Lower-cased name without the copy suffixes " (1)", " (2)" ... that browsers add.
std::string download_name_key(std::string_view name);

// The name a new download gets: the browser's suggestion unless it is only a copy-numbered
// variant of the server's name.
std::string choose_download_name(std::string_view probe_filename,
                                 std::optional<std::string_view> requested_name);

// A strict hand-off that did not come as an attachment is refused when this holds.
bool looks_like_web_page(std::optional<std::string_view> content_type, std::string_view probe_filename);

// `save_dir` when it is not blank (used as given), else the download root, with the
// category's folder when sorting is on.
std::filesystem::path download_folder(std::optional<std::string_view> save_dir,
                                      const settings::AppSettings& settings, std::string_view category);

// 1 .. MAX_SEGMENT_CONNECTIONS; several only for ranged downloads of 2 MiB and more.
std::uint64_t choose_connections(std::optional<std::uint64_t> requested, std::uint64_t default_connections,
                                 std::optional<std::uint64_t> total_size, bool accept_ranges);

// Save paths already held by downloads that may have nothing on disk yet (queued rows,
// creations in progress). A target is taken when it, its part files or its temporary file
// would meet one of them, so two downloads never share any of these files. Letter case is
// ignored, as Windows file names ignore it.
class ReservedTargets {
 public:
  ReservedTargets() = default;
  explicit ReservedTargets(std::span<const std::string> save_paths);
  void add(std::string_view save_path);
  bool conflicts(const std::filesystem::path& target) const;

 private:
  std::set<std::string> keys_;
};

// Something exists at the target, a part file of it lies in its folder, its temporary file
// exists, or it meets a reserved target.
bool destination_taken(const std::filesystem::path& target, const ReservedTargets& reserved = {});

// Folder joined with the sanitised name, or with "<stem> (k).<ext>" for the first k from 1
// to 9999 that is not taken; after that "<stem>-<uuid>".
std::filesystem::path unique_destination(const std::filesystem::path& folder, std::string_view name,
                                         const ReservedTargets& reserved = {});

// scheme://host[:port]/path of a signed temporary link: two signatures of one object match.
std::optional<std::string> signed_link_identity(std::string_view url);

}  // namespace tvl::engine
