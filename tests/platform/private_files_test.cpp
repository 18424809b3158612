/*
 * Tests the helpers that keep application data private. Folder creation must give new folders mode
 * 0700 and leave existing ones alone. Narrowing must lower folder modes under a root without
 * following links or touching files. The bounded read must accept only a regular file that is not
 * a link, and the user's file mode must follow the umask. The fixture sets the umask to 022 for
 * each test and restores the old one afterwards, since the expected modes depend on it.
 */
#include "platform/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace tvl::platform {
namespace {

namespace fs = std::filesystem;

// lstat rather than stat, so a link reports its own mode. The mask 07777 keeps the permission,
// setuid, setgid and sticky bits and drops the file type.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class PrivateFiles : public ::testing::Test {
 protected:
  // umask returns the mask it replaces, and TearDown puts that value back.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }

  test::TempDir tmp;

 private:
  mode_t old_mask_ = 022;
};

TEST_F(PrivateFiles, NewFoldersAre0700AndExistingOnesStayAsTheyAre) {
  fs::create_directory(tmp / "kept");
  fs::permissions(tmp / "kept", fs::perms(0755));
  // The trailing empty component leaves a separator at the end, which must still produce the
  // folder b.
  ASSERT_TRUE(create_private_folders(tmp / "kept" / "a" / "b" / ""));
  EXPECT_EQ(mode_of(tmp / "kept"), 0755u);
  EXPECT_EQ(mode_of(tmp / "kept" / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "kept" / "a" / "b"), 0700u);
  // Again: nothing to do.
  EXPECT_TRUE(create_private_folders(tmp / "kept" / "a" / "b"));

  // A link to a folder is a folder; a file in the way is an error.
  fs::create_directory_symlink(tmp / "kept", tmp / "link");
  // The path passes through the link, so c is created inside kept and gets 0700 there.
  EXPECT_TRUE(create_private_folders(tmp / "link" / "c"));
  EXPECT_EQ(mode_of(tmp / "kept" / "c"), 0700u);
  write(tmp / "file", "x");
  auto blocked = create_private_folders(tmp / "file" / "d");
  ASSERT_FALSE(blocked);
  // outer() carries the system's message for ENOTDIR, because a regular file sits where a folder
  // is needed.
  EXPECT_EQ(blocked.error().outer(), std::error_code(ENOTDIR, std::generic_category()).message());
}

TEST_F(PrivateFiles, NarrowingTakesEveryFolderBelowButNoLinkNorFile) {
  const fs::path data = tmp / "data";
  fs::create_directories(data / "inbox" / "deep");
  fs::create_directory(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", data / "elsewhere");
  write(data / "settings.json", "{}");
  for (const fs::path& p : {data, data / "inbox", data / "inbox" / "deep", tmp / "outside"})
    fs::permissions(p, fs::perms(0775));
  fs::permissions(data / "settings.json", fs::perms(0644));

  narrow_private_folders(data);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "inbox"), 0700u);
  EXPECT_EQ(mode_of(data / "inbox" / "deep"), 0700u);
  // outside is reached only through the link elsewhere, so it keeps 0775. This shows that
  // narrowing does not follow links.
  EXPECT_EQ(mode_of(tmp / "outside"), 0775u);
  EXPECT_EQ(mode_of(data / "settings.json"), 0644u);

  // Narrowing never widens: a folder the user closed further stays so.
  fs::permissions(data / "inbox", fs::perms(0500));
  narrow_private_folders(data);
  EXPECT_EQ(mode_of(data / "inbox"), 0500u);
  // Gives the owner write access back so that the entries under inbox can be removed again.
  fs::permissions(data / "inbox", fs::perms(0700));
}

TEST_F(PrivateFiles, OnlyARegularFileWithinTheLimitIsRead) {
  write(tmp / "small.json", "{\"theme\":\"dark\"}");
  // 2049 bytes is one byte above the limit of 2048 passed to the read below.
  write(tmp / "large.json", std::string(2049, ' '));
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
  // The link points at a device; it is refused for being a link before any byte is read from the
  // device.
  fs::create_symlink("/dev/zero", tmp / "zero.json");
  fs::create_symlink(tmp / "small.json", tmp / "link.json");
  fs::create_directory(tmp / "folder.json");

  auto read = read_regular_file(tmp / "small.json", 2048);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(*read, "{\"theme\":\"dark\"}");

  const struct {
    const char* name;
    std::string error;
  } refused[] = {
      {"large.json", "large.json is larger than 2048 bytes"},
      // Neither blocks: the FIFO has no writer, the device never ends.
      {"fifo.json", "fifo.json is not a regular file"},
      {"zero.json", "zero.json is a link, not a file"},
      {"link.json", "link.json is a link, not a file"},
      {"folder.json", "folder.json is not a regular file"},
      {"missing.json", std::error_code(ENOENT, std::generic_category()).message()},
  };
  for (const auto& c : refused) {
    auto r = read_regular_file(tmp / c.name, 2048);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().outer(), c.error) << c.name;
  }
}

TEST_F(PrivateFiles, TheUsersFileModeFollowsTheUmask) {
  // 0666 with the umask 022 removed gives 0644. With umask 077 it gives 0600, and the fixture
  // restores the previous mask afterwards.
  EXPECT_EQ(user_file_mode(), 0644u);
  ::umask(077);
  EXPECT_EQ(user_file_mode(), 0600u);
}

}  // namespace
}  // namespace tvl::platform
