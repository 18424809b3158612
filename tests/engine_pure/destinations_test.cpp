/*
 * Checks how a free destination path is picked for a download. The cleaned name is numbered " (n)"
 * before its last extension while the target is taken. It counts as taken if a file or directory
 * of that name exists, if its part or temp files exist, or if another download has reserved it.
 * Once every number up to 9999 is taken, a UUID name is used instead.
 */
#include "engine/destinations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tvl::engine {
namespace {

using test::TempDir;
using test::write_bytes;

TEST(UniqueDestination, NumbersTheNameWhileTheTargetOrItsFilesExist) {
  TempDir dir;
  const auto& d = dir.path();
  EXPECT_EQ(unique_destination(d, "report.pdf"), d / "report.pdf");

  write_bytes(d / "report.pdf", 1);
  EXPECT_EQ(unique_destination(d, "report.pdf"), d / "report (1).pdf");
  write_bytes(d / "report (1).pdf", 1);
  EXPECT_EQ(unique_destination(d, "report.pdf"), d / "report (2).pdf");

  write_bytes(d / "only-part.pdf.tvl.part.000", 1);
  // A lone part or temp file counts as taken, since it would belong to a download of that name.
  EXPECT_EQ(unique_destination(d, "only-part.pdf"), d / "only-part (1).pdf");
  write_bytes(d / "only-tmp.pdf.tvl.tmp", 1);
  EXPECT_EQ(unique_destination(d, "only-tmp.pdf"), d / "only-tmp (1).pdf");
  std::filesystem::create_directory(d / "folder.zip");
  EXPECT_EQ(unique_destination(d, "folder.zip"), d / "folder (1).zip");

  write_bytes(d / "archive.tar.gz", 1);
  // Only the last extension is split off, so the number lands between tar and gz; a name without
  // an extension gets it at the end.
  EXPECT_EQ(unique_destination(d, "archive.tar.gz"), d / "archive.tar (1).gz");
  write_bytes(d / "README", 1);
  EXPECT_EQ(unique_destination(d, "README"), d / "README (1)");

  EXPECT_EQ(unique_destination(d, "a:b?.zip"), d / "ab.zip");
  // A name that cleans to nothing, such as a device name, falls back to download.bin.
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
  // Reservations match regardless of letter case, so MOVIE.mkv skips both stored names while
  // keeping its own case.
  EXPECT_EQ(unique_destination(d, "MOVIE.mkv", reserved), d / "MOVIE (2).mkv");

  reserved.add((d / "later.bin").string());
  EXPECT_TRUE(destination_taken(d / "later.bin", reserved));
  // Without reservations the path is free, since no file exists there.
  EXPECT_FALSE(destination_taken(d / "later.bin"));
  // Neither download may own a file of the other.
  EXPECT_TRUE(destination_taken(d / "later.bin.tvl.part.003", reserved));
  EXPECT_TRUE(destination_taken(d / "later.bin.tvl.tmp", reserved));
  reserved.add((d / "x.iso.tvl.part.000").string());
  EXPECT_TRUE(destination_taken(d / "x.iso", reserved));
  reserved.add((d / "y.iso.tvl.tmp").string());
  EXPECT_TRUE(destination_taken(d / "y.iso", reserved));
  // Only the exact path and its .tvl.part.NNN and .tvl.tmp companions match; a longer name or
  // another folder is free.
  EXPECT_FALSE(destination_taken(d / "later.bin2", reserved));
  EXPECT_FALSE(destination_taken(d / "sub" / "later.bin", reserved));
}

TEST(UniqueDestination, FallsBackToAUuidWhenEveryNumberIsTaken) {
  TempDir dir;
  const auto& d = dir.path();
  std::vector<std::string> taken = {(d / "f.txt").string()};
  // Reserves the base name and numbers 1 through 9999, exhausting the numbering.
  for (int k = 1; k <= 9999; ++k) taken.push_back((d / ("f (" + std::to_string(k) + ").txt")).string());
  const auto path = unique_destination(d, "f.txt", ReservedTargets(taken));
  const std::string name = path.filename().string();
  ASSERT_TRUE(name.starts_with("f-")) << name;
  // "f-" plus a 36-character UUID, with no extension kept.
  EXPECT_EQ(name.size(), 2u + 36u);
  EXPECT_EQ(path.parent_path(), d);
}

}  // namespace
}  // namespace tvl::engine
