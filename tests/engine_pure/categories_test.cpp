#include "engine/categories.hpp"

#include <gtest/gtest.h>

#include "engine/destinations.hpp"
#include "engine/file_names.hpp"
#include "engine/response_headers.hpp"
#include "engine/segments.hpp"
#include "engine/signed_links.hpp"
#include "temp_dir.hpp"

namespace tvl::engine {
namespace {

using testing::TempDir;
using testing::write_bytes;

std::optional<std::string_view> opt(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

TEST(SplitFileName, TakesTheExtensionAfterTheLastDotUnlessItLeads) {
  struct Case {
    std::string name, stem;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"archive.tar.gz", "archive.tar", "gz"},
      {".bashrc", ".bashrc", std::nullopt},
      {"README", "README", std::nullopt},
      {"a.", "a", ""},
      {"..x", ".", "x"},
  };
  for (const auto& c : cases) {
    const auto parts = split_file_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.extension) << c.name;
  }
}

TEST(CategorizeDownload, UsesTheExtensionThenTheContentType) {
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string expected;
  };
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
  for (const auto& c : cases)
    EXPECT_EQ(categorize_download(c.name, opt(c.content_type)), c.expected) << c.name;
}

TEST(DownloadNameKey, DropsCopySuffixesAndLetterCase) {
  struct Case {
    std::string name, key;
  };
  const Case cases[] = {
      {"report (1) (2).pdf", "report.pdf"},
      {"Report.PDF", "report.pdf"},
      {"report ().pdf", "report ().pdf"},
      {"report(1).pdf", "report(1).pdf"},
      {"report (1a).pdf", "report (1a).pdf"},
      {"README (3)", "readme"},
      {"a:b.zip", "ab.zip"},
      {"trail.", "trail"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_name_key(c.name), c.key) << c.name;
}

TEST(ChooseDownloadName, PrefersTheServerNameOverABrowserCopySuffix) {
  struct Case {
    std::string probe;
    std::optional<std::string> requested;
    std::string expected;
  };
  const Case cases[] = {
      {"report.pdf", "report (1).pdf", "report.pdf"},
      {"report.pdf", "Report.PDF", "Report.PDF"},
      {"download.bin", "invoice.pdf", "invoice.pdf"},
      {"", "invoice.pdf", "invoice.pdf"},
      {"", std::nullopt, "download.bin"},
      {"CON", std::nullopt, "download.bin"},
      {"report.pdf", "   ", "report.pdf"},
      {"report.pdf", "a:b.pdf", "ab.pdf"},
      {"report.pdf", std::nullopt, "report.pdf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_download_name(c.probe, opt(c.requested)), c.expected)
        << c.probe << " / " << c.requested.value_or("<none>");
}

TEST(LooksLikeWebPage, RefusesHtmlAndGenericPageNames) {
  struct Case {
    std::optional<std::string> content_type;
    std::string filename;
    bool expected;
  };
  const Case cases[] = {
      {"text/html; charset=utf-8", "file.zip", true},
      {"application/xhtml+xml", "x", true},
      {std::nullopt, "download", true},
      {std::nullopt, "INDEX.HTML", true},
      {"text/html-ish", "index.htm", true},
      {"application/octet-stream", "download", false},
      {std::nullopt, "report.pdf", false},
      {"text/plain", "index.html", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_web_page(opt(c.content_type), c.filename), c.expected) << c.filename;
}

TEST(DownloadFolder, UsesSaveDirUnlessBlank) {
  settings::AppSettings s;
  s.download_root = "/root/TovDownloadManager";
  EXPECT_EQ(download_folder("/picked ", s, "Videos"), std::filesystem::path("/picked "));
  EXPECT_EQ(download_folder("   ", s, "Videos"), std::filesystem::path("/root/TovDownloadManager/Videos"));
  EXPECT_EQ(download_folder(std::nullopt, s, "Videos"),
            std::filesystem::path("/root/TovDownloadManager/Videos"));
  s.auto_categorize = false;
  EXPECT_EQ(download_folder(std::nullopt, s, "Videos"), std::filesystem::path("/root/TovDownloadManager"));
}

TEST(ChooseConnections, CapsBySizeAndRanges) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  struct Case {
    std::optional<std::uint64_t> requested;
    std::optional<std::uint64_t> total;
    bool ranges;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {16, 10 * MIB, true, 4},   {16, 100 * MIB, true, 8},    {16, 1024 * MIB, true, 16},
      {16, 1 * MIB, true, 1},    {16, 1024 * MIB, false, 1},  {16, std::nullopt, true, 1},
      {0, 1024 * MIB, true, 1},  {100, 1024 * MIB, true, 32}, {std::nullopt, 1024 * MIB, true, 12},
      {16, 2 * MIB, true, 4},    {16, 2 * MIB - 1, true, 1},  {16, 20 * MIB, true, 8},
      {16, 200 * MIB, true, 16}, {2, 10 * MIB, true, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_connections(c.requested, 12, c.total, c.ranges), c.expected)
        << c.requested.value_or(0) << " / " << c.total.value_or(0);
}

TEST(UniqueDestination, NumbersTheNameWhileTheTargetOrItsFilesExist) {
  TempDir dir;
  const auto& d = dir.path();
  EXPECT_EQ(unique_destination(d, "report.pdf"), d / "report.pdf");

  write_bytes(d / "report.pdf", 1);
  EXPECT_EQ(unique_destination(d, "report.pdf"), d / "report (1).pdf");
  write_bytes(d / "report (1).pdf", 1);
  EXPECT_EQ(unique_destination(d, "report.pdf"), d / "report (2).pdf");

  write_bytes(d / "only-part.pdf.tvl.part.000", 1);
  EXPECT_EQ(unique_destination(d, "only-part.pdf"), d / "only-part (1).pdf");
  write_bytes(d / "only-tmp.pdf.tvl.tmp", 1);
  EXPECT_EQ(unique_destination(d, "only-tmp.pdf"), d / "only-tmp (1).pdf");
  std::filesystem::create_directory(d / "folder.zip");
  EXPECT_EQ(unique_destination(d, "folder.zip"), d / "folder (1).zip");

  write_bytes(d / "archive.tar.gz", 1);
  EXPECT_EQ(unique_destination(d, "archive.tar.gz"), d / "archive.tar (1).gz");
  write_bytes(d / "README", 1);
  EXPECT_EQ(unique_destination(d, "README"), d / "README (1)");

  EXPECT_EQ(unique_destination(d, "a:b?.zip"), d / "ab.zip");
  EXPECT_EQ(unique_destination(d, "con "), d / "download.bin");
  // Part files are matched byte for byte, so another name's parts do not count.
  write_bytes(d / "Other.pdf.tvl.part.000", 1);
  EXPECT_EQ(unique_destination(d, "other.pdf"), d / "other.pdf");
}

TEST(UniqueDestination, AvoidsTargetsReservedByOtherDownloads) {
  TempDir dir;
  const auto& d = dir.path();
  const std::vector<std::string> stored = {(d / "movie.mkv").string(), (d / "movie (1).mkv").string()};
  ReservedTargets reserved(stored);
  EXPECT_EQ(unique_destination(d, "movie.mkv", reserved), d / "movie (2).mkv");
  EXPECT_EQ(unique_destination(d, "MOVIE.mkv", reserved), d / "MOVIE (2).mkv");

  reserved.add((d / "later.bin").string());
  EXPECT_TRUE(destination_taken(d / "later.bin", reserved));
  EXPECT_FALSE(destination_taken(d / "later.bin"));
  // Neither download may own a file of the other.
  EXPECT_TRUE(destination_taken(d / "later.bin.tvl.part.003", reserved));
  EXPECT_TRUE(destination_taken(d / "later.bin.tvl.tmp", reserved));
  reserved.add((d / "x.iso.tvl.part.000").string());
  EXPECT_TRUE(destination_taken(d / "x.iso", reserved));
  reserved.add((d / "y.iso.tvl.tmp").string());
  EXPECT_TRUE(destination_taken(d / "y.iso", reserved));
  EXPECT_FALSE(destination_taken(d / "later.bin2", reserved));
  EXPECT_FALSE(destination_taken(d / "sub" / "later.bin", reserved));
}

TEST(UniqueDestination, FallsBackToAUuidWhenEveryNumberIsTaken) {
  TempDir dir;
  const auto& d = dir.path();
  std::vector<std::string> taken = {(d / "f.txt").string()};
  for (int k = 1; k <= 9999; ++k) taken.push_back((d / ("f (" + std::to_string(k) + ").txt")).string());
  const auto path = unique_destination(d, "f.txt", ReservedTargets(taken));
  const std::string name = path.filename().string();
  ASSERT_TRUE(name.starts_with("f-")) << name;
  EXPECT_EQ(name.size(), 2u + 36u);
  EXPECT_EQ(path.parent_path(), d);
}

TEST(SignedLinkIdentity, IgnoresTheQueryOfSignedLinks) {
  const std::string a = "https://Bucket.S3.example:443/dir/obj.zip?X-Amz-Signature=1&X-Amz-Expires=60";
  const std::string b = "https://bucket.s3.example/dir/obj.zip?X-Amz-Signature=2&X-Amz-Expires=90#f";
  EXPECT_EQ(signed_link_identity(a), "https://bucket.s3.example/dir/obj.zip");
  EXPECT_EQ(signed_link_identity(a), signed_link_identity(b));
  EXPECT_EQ(signed_link_identity("http://h:8080/o?sig=1&expires=2"), "http://h:8080/o");
  // The path as the link writes it: dot segments and escapes stay.
  EXPECT_EQ(signed_link_identity("https://h.example/a/../b/%7e%2f.zip?sig=1&expires=2"),
            "https://h.example/a/../b/%7e%2f.zip");
  EXPECT_NE(signed_link_identity("https://h.example/a/../b.zip?sig=1&expires=2"),
            signed_link_identity("https://h.example/b.zip?sig=1&expires=2"));
  EXPECT_EQ(signed_link_identity("https://h.example?sig=1&expires=2"), "https://h.example/");
  EXPECT_EQ(signed_link_identity("https://bucket.s3.example/dir/obj.zip"), std::nullopt);
  EXPECT_EQ(signed_link_identity("garbage?sig=1&expires=2"), std::nullopt);
}

}  // namespace
}  // namespace tvl::engine
