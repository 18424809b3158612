/*
 * Tests the file helpers against everything that may stand under a file name: nothing, a regular
 * file, a link, a dangling link, a fifo and a folder. The fixture rebuilds the data folder and
 * removes the outside file before each case. Each call runs under a FifoRescue, and a true result
 * from finish() is read as the call having blocked. Further tests cover the read limit, writing
 * into a size limit, folder creation modes, temporary names, and copy_to_end with the kernel copy
 * call swapped out through ScopedKernelCopy.
 */
#include "common/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tvl::files {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// lstat reports a link's own mode, not its target's; a missing path gives 0, and the mask drops
// the file-type bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// symlink_status makes a dangling link count as present.
bool present(const fs::path& p) {
  return fs::exists(fs::symlink_status(p));
}

class ScopedUmask {
 public:
  // The umask is process-wide; the previous one comes back when this goes out of scope.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// What may stand under the program's file name, and a file outside that a link may point at.
struct Hostile {
  const char* name;
  std::function<void(const fs::path& place, const fs::path& outside)> make;
};

// Tests pick entries by position (HOSTILE[1] is the file, [2] and [3] the links), so the order
// matters.
const Hostile HOSTILE[] = {
    {"absent", [](const fs::path&, const fs::path&) {}},
    {"file", [](const fs::path& p, const fs::path&) { write_text(p, "old"); }},
    {"link",
     [](const fs::path& p, const fs::path& outside) {
       // A known text and mode let expect_outside_untouched catch any write or chmod made through
       // the link.
       write_text(outside, "the user's");
       fs::permissions(outside, fs::perms(0644));
       fs::create_symlink(outside, p);
     }},
    {"dangling link", [](const fs::path& p, const fs::path& outside) { fs::create_symlink(outside, p); }},
    {"fifo", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir()); }
  fs::path dir() const { return tmp / "data"; }
  fs::path place() const { return dir() / "name.json"; }
  fs::path outside() const { return tmp / "outside.txt"; }
  // Puts one hostile thing in place, on a clean folder.
  void arrange(const Hostile& h) {
    // Removing and recreating the folder ensures that no leftover from an earlier case, such as a
    // temporary file, is counted by a later one.
    fs::remove_all(dir());
    fs::remove(outside());
    fs::create_directory(dir());
    h.make(place(), outside());
  }
  // The link's target as the test made it, or not there at all.
  void expect_outside_untouched(const Hostile& h) {
    // Only the link case creates the outside file; for every other case, finding it means
    // something was created through a link.
    if (std::string(h.name) == "link") {
      EXPECT_EQ(read_text(outside()), "the user's") << h.name;
      EXPECT_EQ(mode_of(outside()), 0644u) << h.name;
    } else {
      EXPECT_FALSE(present(outside())) << h.name;
    }
  }

  test::TempDir tmp;
};

TEST_F(FilesTest, OpeningTakesOnlyARegularFileAndNeverWaits) {
  struct Expect {
    const char* name;
    bool opens;
  };
  const Expect expected[] = {{"absent", true},         {"file", true},  {"link", false},
                             {"dangling link", false}, {"fifo", false}, {"folder", false}};
  // Two of the four flag sets carry O_CREAT, so only they may create an absent file.
  for (const int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT, O_WRONLY | O_APPEND}) {
    for (std::size_t i = 0; i < std::size(HOSTILE); ++i) {
      const Hostile& h = HOSTILE[i];
      arrange(h);
      test::FifoRescue rescue(place());
      auto fd = open_regular(place(), flags);
      EXPECT_FALSE(rescue.finish()) << h.name << " blocked";
      const bool creates = (flags & O_CREAT) != 0;
      const std::string what = std::string(h.name) + " with flags " + std::to_string(flags);
      if (std::string(h.name) == "absent") {
        EXPECT_EQ(fd.has_value(), creates) << what;
        if (!creates) {
          // Without O_CREAT, an absent name fails with ENOENT.
          EXPECT_EQ(fd.error(), std::errc::no_such_file_or_directory) << what;
        }
      } else if (expected[i].opens) {
        EXPECT_TRUE(fd) << what;
      } else {
        ASSERT_FALSE(fd) << what;
        if (std::string(h.name).ends_with("link")) {
          // Both links, dangling or not, are refused with ELOOP, while the fifo and the folder get
          // not_regular_file.
          EXPECT_EQ(fd.error(), std::errc::too_many_symbolic_link_levels) << what;
        } else {
          EXPECT_EQ(fd.error(), FileError::not_regular_file) << what;
        }
      }
      expect_outside_untouched(h);
      if (fd) {
        // It blocks as usual and is not handed to programs this process starts.
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << what;
        EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0) << what;
      }
    }
  }
  // The truncation reached the file only where it is one.
  arrange(HOSTILE[1]);
  ASSERT_TRUE(open_regular(place(), O_WRONLY | O_TRUNC));
  EXPECT_EQ(read_text(place()), "");
}

TEST_F(FilesTest, ReplacingNeverOpensWhatStandsThereAndLeavesAWholeFileOfTheGivenMode) {
  // Under umask 077 a plain create of 0640 would end up 0600, so exactly 0640 under both masks
  // shows the mode is set regardless of umask.
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    const ScopedUmask umask(mask);
    for (const Hostile& h : HOSTILE) {
      arrange(h);
      test::FifoRescue rescue(place());
      const std::error_code err = replace_file(place(), "new", {.mode = 0640});
      EXPECT_FALSE(rescue.finish()) << h.name << " blocked";
      expect_outside_untouched(h);
      // A folder is the only case the replacement refuses, and the folder stays in place.
      if (std::string(h.name) == "folder") {
        EXPECT_EQ(err, std::errc::is_a_directory);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(place())));
      } else {
        EXPECT_FALSE(err) << h.name << ": " << err.message();
        EXPECT_EQ(fs::symlink_status(place()).type(), fs::file_type::regular) << h.name;
        EXPECT_EQ(read_text(place()), "new") << h.name;
        EXPECT_EQ(mode_of(place()), 0640u) << h.name << " under umask " << mask;
      }
      // No temporary file is left, whatever happened.
      EXPECT_EQ(test::folder_names(dir()), std::vector<std::string>{"name.json"}) << h.name;
    }
  }
}

TEST_F(FilesTest, PoliciesKeepALinkOrTheOwnersModeWhenAsked) {
  // A link the user may have made is refused and stays.
  for (const Hostile& h : {HOSTILE[2], HOSTILE[3]}) {
    arrange(h);
    EXPECT_EQ(replace_file(place(), "new", {.refuse_link = true}), std::errc::too_many_symbolic_link_levels)
        << h.name;
    EXPECT_TRUE(fs::is_symlink(place())) << h.name;
    expect_outside_untouched(h);
  }
  // The owner's bits of the file replaced carry over; group and others get only the policy's.
  arrange(HOSTILE[1]);
  fs::permissions(place(), fs::perms(0754));
  // From 0754 the owner's rwx (7) is kept and group and others take the policy's 0 from 0600,
  // giving 0700.
  ASSERT_FALSE(replace_file(place(), "kept", {.mode = 0600, .keep_owner = true}));
  EXPECT_EQ(mode_of(place()), 0700u);
  // Without keep_owner the mode is the policy's again, even though the file was 0700 just before.
  ASSERT_FALSE(replace_file(place(), "durable", {.mode = 0600, .durable = true}));
  EXPECT_EQ(mode_of(place()), 0600u);
  EXPECT_EQ(read_text(place()), "durable");
}

TEST_F(FilesTest, ANameAsLongAsTheSystemAllowsCanBeReplaced) {
  const std::string name = std::string(250, 'n') + ".json";
  // 250 n's plus ".json" make 255 bytes.
  ASSERT_EQ(name.size(), 255u);
  const int folder = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The folder is given as an open descriptor; the second call replaces the file the first one
  // made.
  EXPECT_FALSE(replace_file_at(folder, name, "first", {}));
  EXPECT_FALSE(replace_file_at(folder, name, "second", {}));
  ::close(folder);
  EXPECT_EQ(read_text(dir() / name), "second");
  // No temporary file stays beside the long name.
  EXPECT_EQ(test::folder_names(dir()), std::vector<std::string>{name});
}

TEST(FileNames, TemporaryNamesAreKnownAndNothingElseIs) {
  // The cases accept only ".tvl-<digits>-<digits>.tmp", with both number fields non-empty.
  EXPECT_TRUE(is_temporary_name(".tvl-123-0.tmp"));
  for (const char* other : {"a.json", ".tvl-.tmp", ".tvl-12.tmp", ".tvl-1-2.json", ".tvl-1-x.tmp",
                            "tvl-1-2.tmp", ".tvl--2.tmp", ".tvl-1-.tmp"})
    EXPECT_FALSE(is_temporary_name(other)) << other;
}

TEST_F(FilesTest, ReadingHasALimitAndTakesOnlyARegularFile) {
  write_text(dir() / "small", "12345");
  // The limit includes its edge: 5 bytes read at limit 5, but not at 4.
  EXPECT_EQ(read_regular(dir() / "small", 5).value(), "12345");
  EXPECT_EQ(read_regular(dir() / "small", 4).error(), FileError::too_large);
  for (const Hostile& h : HOSTILE) {
    // Only the non-regular cases are read here; the regular file is covered above.
    if (std::string(h.name) == "file" || std::string(h.name) == "absent") continue;
    arrange(h);
    test::FifoRescue rescue(place(), "{}");
    auto text = read_regular(place());
    EXPECT_FALSE(rescue.finish()) << h.name << " blocked";
    ASSERT_FALSE(text) << h.name;
    EXPECT_TRUE(text.error() == FileError::not_regular_file ||
                text.error() == std::errc::too_many_symbolic_link_levels)
        << h.name;
  }
}

TEST_F(FilesTest, WritingAllReportsAFullDisk) {
  auto fd = open_regular(dir() / "out", O_WRONLY | O_CREAT);
  ASSERT_TRUE(fd);
  const std::string bytes(100'000, 'x');
  {
    test::FileSizeLimit limit(60'000);
    // Inside this block, writes past 60,000 bytes fail, so write_all reports file_too_large after
    // writing exactly the first 60,000.
    EXPECT_EQ(write_all(fd->get(), bytes), std::errc::file_too_large);
  }
  EXPECT_EQ(fs::file_size(dir() / "out"), 60'000u);
  // With the limit gone, the whole 100,000 bytes append at offset 60,000, giving 160,000.
  EXPECT_FALSE(write_all(fd->get(), bytes));
  EXPECT_EQ(fs::file_size(dir() / "out"), 160'000u);
}

TEST_F(FilesTest, NewFoldersGetExactlyTheirModeAndExistingOnesStayAsTheyAre) {
  fs::create_directory(tmp / "kept");
  // This existing folder's 0750 must stay as it is after every call below.
  fs::permissions(tmp / "kept", fs::perms(0750));
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    const ScopedUmask umask(mask);
    for (const mode_t mode : {mode_t{0700}, mode_t{0755}}) {
      fs::remove_all(tmp / "kept" / "a");
      // The trailing empty component ends the path with a separator, which must still create both
      // a and b.
      ASSERT_FALSE(create_folders(tmp / "kept" / "a" / "b" / "", mode));
      EXPECT_EQ(mode_of(tmp / "kept"), 0750u);
      // Under umask 077, 0755 would become 0700; exact equality shows the umask is not applied.
      EXPECT_EQ(mode_of(tmp / "kept" / "a"), mode) << "umask " << mask;
      EXPECT_EQ(mode_of(tmp / "kept" / "a" / "b"), mode) << "umask " << mask;
    }
  }
  // A link to a folder is a folder; a file in the way is not.
  fs::create_directory_symlink(tmp / "kept", tmp / "link");
  EXPECT_FALSE(create_folders(tmp / "link" / "c", 0700));
  EXPECT_TRUE(fs::is_directory(tmp / "kept" / "c"));
  write_text(tmp / "file", "x");
  // A regular file in the middle of the path gives ENOTDIR.
  EXPECT_EQ(create_folders(tmp / "file" / "d", 0700), std::errc::not_a_directory);
}

// How file systems answer a kernel copy, put in place of copy_file_range: each copy runs to the
// end of its source, or to its limit, and counts what went; where the kernel cannot copy, the
// buffer remembers it and the next copy does not ask again.
TEST_F(FilesTest, CopyingRunsToTheEndWhateverTheKernelAnswers) {
  // 3 MiB + 17 is a multiple of neither the 64 KiB buffer nor the 1 MiB first step, so the last
  // chunk is partial. The pattern changes every 4096 bytes, so a misplaced chunk shows.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  const fs::path source = dir() / "source";
  write_text(source, bytes);
  // Builds a kernel copy call that always fails with the given errno.
  const auto refuse = [](int err) -> KernelCopyCall {
    return [err](int, int, std::size_t) -> ssize_t {
      errno = err;
      return -1;
    };
  };
  struct Case {
    std::string name;
    KernelCopyCall call;  // empty: the system's
    bool refused;
  };
  const std::vector<Case> cases = {
      {"kernel", {}, false},
      {"nothing at the start", [](int, int, std::size_t) -> ssize_t { return 0; }, false},
      {"part of the way, then another file system",
       [calls = 0](int in, int out, std::size_t) mutable -> ssize_t {
         if (calls++ == 0) return ::copy_file_range(in, nullptr, out, nullptr, 1024 * 1024, 0);
         errno = EXDEV;
         return -1;
       },
       true},
      {"EXDEV", refuse(EXDEV), true},
      {"EINVAL", refuse(EINVAL), true},
      {"ENOSYS", refuse(ENOSYS), true},
      {"EOPNOTSUPP", refuse(EOPNOTSUPP), true},
      {"EPERM", refuse(EPERM), true},
      {"EBADF", refuse(EBADF), true},
  };
  for (const auto& c : cases) {
    int kernel_calls = 0;
    // Every kernel call is counted; an empty call falls through to the real copy_file_range.
    const ScopedKernelCopy counted([&](int in, int out, std::size_t length) -> ssize_t {
      ++kernel_calls;
      return c.call ? c.call(in, out, length) : ::copy_file_range(in, nullptr, out, nullptr, length, 0);
    });
    // One buffer serves both rounds, so a refusal noted in round 0 must keep round 1 from calling
    // the kernel at all.
    CopyBuffer buffer(64 * 1024);
    for (int round = 0; round < 2; ++round) {
      const fs::path target = dir() / ("target" + std::to_string(round));
      auto in = open_regular(source, O_RDONLY);
      auto out = open_regular(target, O_WRONLY | O_CREAT | O_TRUNC);
      ASSERT_TRUE(in && out) << c.name;
      // Reset per round, so the count checked in round 1 covers that round alone.
      kernel_calls = 0;
      const auto copied = copy_to_end(in->get(), out->get(), buffer);
      ASSERT_TRUE(copied) << c.name << ": " << copied.error().code.message();
      EXPECT_EQ(*copied, bytes.size()) << c.name;
      EXPECT_TRUE(read_text(target) == bytes) << c.name;
      EXPECT_EQ(buffer.kernel_refused(), c.refused) << c.name;
      if (round == 1 && c.refused) {
        EXPECT_EQ(kernel_calls, 0) << c.name;
      }
    }
    // A limit ends the copy there, whichever way it goes.
    const std::size_t limit = 2 * 1024 * 1024 + 3;
    auto in = open_regular(source, O_RDONLY);
    auto out = open_regular(dir() / "limited", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(in && out) << c.name;
    // A fresh buffer, so the limited copy tries the kernel again instead of inheriting a refusal.
    CopyBuffer fresh(64 * 1024);
    const auto copied = copy_to_end(in->get(), out->get(), fresh, limit);
    ASSERT_TRUE(copied) << c.name << ": " << copied.error().code.message();
    EXPECT_EQ(*copied, limit) << c.name;
    EXPECT_TRUE(read_text(dir() / "limited") == bytes.substr(0, limit)) << c.name;
  }
}

TEST_F(FilesTest, CopyingTellsWhichSideFailed) {
  write_text(dir() / "source", std::string(100'000, 's'));
  struct Case {
    std::string name;
    int in_flags, out_flags;
    KernelCopyCall call;
    CopyFailure::Step step;
    int error;
  };
  const std::vector<Case> cases = {
      {"kernel", O_RDONLY, O_WRONLY,
       [](int, int, std::size_t) -> ssize_t {
         errno = EIO;
         return -1;
       },
       CopyFailure::Step::kernel_copy, EIO},
      // Descriptors the kernel cannot copy between: the buffer's read or write names the side.
      {"source not readable", O_WRONLY, O_WRONLY, {}, CopyFailure::Step::read, EBADF},
      {"target not writable", O_RDONLY, O_RDONLY, {}, CopyFailure::Step::write, EBADF},
  };
  for (const auto& c : cases) {
    std::optional<ScopedKernelCopy> replaced;
    // The kernel call is replaced only in the first case; the others use the system's copy.
    if (c.call) replaced.emplace(c.call);
    // The target is emptied for each case so that the open without O_CREAT finds it.
    write_text(dir() / "target", "");
    auto in = open_regular(dir() / "source", c.in_flags);
    auto out = open_regular(dir() / "target", c.out_flags);
    ASSERT_TRUE(in && out) << c.name;
    CopyBuffer buffer(4096);
    const auto copied = copy_to_end(in->get(), out->get(), buffer);
    ASSERT_FALSE(copied) << c.name;
    EXPECT_EQ(copied.error().step, c.step) << c.name;
    EXPECT_EQ(copied.error().code, std::error_code(c.error, std::generic_category())) << c.name;
  }
}

}  // namespace
}  // namespace tvl::files
