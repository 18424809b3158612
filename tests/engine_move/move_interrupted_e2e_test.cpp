// A move across file systems cut short by kill -9, through the real program and its bridge.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_process.hpp"
#include "db/download_store.hpp"
#include "support/content.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Checks that when a completed download is being moved to another file system and the program is
// killed once the partial copy appears, a restart leaves the download whole at its old path with
// no leftovers, and a later move then succeeds. It writes a seeded file and hashes it, records it
// in the store as completed, starts the move on a background thread, waits for the partial file,
// kills the program, then restarts it and inspects the result through list_downloads.
constexpr std::uint64_t SEED = 7;
constexpr std::uint64_t SIZE = 384ull * 1024 * 1024;  // long enough a copy to be caught half-way

// Gives back the listed row with this id, or null if there is none; a non-200 reply fails the test
// but the list is still scanned.
Json row_of(AppProcess& app, const std::string& id) {
  auto [code, list] = app.invoke("list_downloads");
  EXPECT_EQ(code, 200) << list;
  for (const auto& r : list)
    if (r["id"] == id) return r;
  return nullptr;
}

TEST(InterruptedMove, KilledMidCopyKeepsTheCompletedDownloadWholeWhereItWas) {
  AppHome home;
  // The test needs the destination on a different file system from the home root, so it is skipped
  // when there is no such place.
  const auto elsewhere = temp_dir_on_other_file_system(home.root());
  if (!elsewhere) GTEST_SKIP() << "no second file system at hand";
  const fs::path destination = *elsewhere / "moved";

  ASSERT_TRUE(db::init_download_store(home.db_path()));
  const fs::path source = home.downloads() / "big.bin";
  Sha256 digest;
  {
    std::ofstream out(source, std::ios::binary);
    // Writes 48 pieces of 8 MiB each, 384 MiB in all, and hashes exactly the bytes written.
    for (std::uint64_t at = 0; at < SIZE; at += 8 * 1024 * 1024) {
      const std::string piece = content_range(SEED, at, 8 * 1024 * 1024);
      digest.update(piece);
      out << piece;
    }
  }
  const std::string expected = digest.hex_digest();
  db::DownloadRecord r;
  r.id = "big";
  r.url = "http://127.0.0.1:9/big.bin";
  r.filename = "big.bin";
  r.save_path = source.string();
  r.status = "completed";
  r.total_size = SIZE;
  r.downloaded = SIZE;
  r.created_at = r.updated_at = db::now_rfc3339();
  ASSERT_TRUE(db::insert_download(home.db_path(), r));

  const fs::path partial = destination / "big.bin.tvl-move";
  {
    AppProcess app(home);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    // Declared after app, so the jthread is destroyed and joined first, which relies on invoke
    // returning once the process is killed.
    std::jthread mover([&] {
      (void)app.invoke("move_download", {{"id", "big"}, {"saveDir", destination.string()}});
    });
    // Checks every 1 ms for up to 20 s.
    ASSERT_TRUE(poll_until(
        20s, [&] { return fs::exists(partial); }, 1ms))
        << app.stderr_text();
    app.kill();
  }
  // Caught in the copy: the original is still there, the copy is not whole under the real name.
  ASSERT_TRUE(fs::exists(source));
  EXPECT_FALSE(fs::exists(destination / "big.bin"));

  AppProcess again(home);
  ASSERT_TRUE(again.wait_ready()) << again.stderr_text();
  const Json after = row_of(again, "big");
  EXPECT_EQ(after["status"], "completed") << after;
  EXPECT_EQ(after["save_path"], source.string());
  EXPECT_EQ(file_sha256(source.string()), expected);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::is_empty(destination));
  // The moves directory may be absent, but if it exists it must be empty.
  EXPECT_TRUE(!fs::exists(home.data_dir() / "moves") || fs::is_empty(home.data_dir() / "moves"));

  // Nothing is in the way of moving it there now.
  auto [code, moved] = again.invoke("move_download", {{"id", "big"}, {"saveDir", destination.string()}});
  ASSERT_EQ(code, 200) << moved;
  EXPECT_EQ(moved["status"], "completed");
  EXPECT_EQ(moved["save_path"], (destination / "big.bin").string());
  EXPECT_EQ(file_sha256((destination / "big.bin").string()), expected);
  EXPECT_FALSE(fs::exists(source));
}

}  // namespace
}  // namespace tvl::test
