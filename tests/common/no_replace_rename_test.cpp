// Renames that never replace, also where a file system refuses the no-replace flag and links.
#include "common/no_replace_rename.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/rename_calls.hpp"
#include "support/temp_dir.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;

// The member order matters: `dir` is declared first, so the two paths below are built from a
// directory that already exists.
class NoReplaceRename : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path source = dir / "a.tmp";
  fs::path target = dir / "a.bin";
};

TEST_F(NoReplaceRename, TakesTheNameWhereNeitherTheFlagNorLinksWork) {
  struct Case {
    int flag_error, link_error;
  };
  // The flag is refused as unknown (EINVAL, ENOSYS) or not allowed (EPERM), and links as not
  // permitted or not supported; in each pairing the rename must still end with the file under the
  // target name.
  for (const Case c :
       {Case{EINVAL, EPERM}, Case{EPERM, EPERM}, Case{EINVAL, EOPNOTSUPP}, Case{ENOSYS, EPERM}}) {
    const ScopedRenameCalls plain(plain_file_system(c.flag_error, c.link_error));
    write_text(source, "ours");
    EXPECT_FALSE(rename_without_replacing(source, target)) << c.flag_error << "/" << c.link_error;
    EXPECT_EQ(read_text(target), "ours");
    EXPECT_FALSE(fs::exists(source));
    // Only the target is left, so no reservation or other temporary name remains after success.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"a.bin"});
    // Removing the target lets the next case start from an empty directory, since otherwise its
    // rename would find the name taken.
    fs::remove(target);
  }
}

TEST_F(NoReplaceRename, AnotherFileUnderTheNameStaysWhateverWayIsTaken) {
  RenameCalls links_only;  // no flag, but the system's own links
  // Only the flagged call is refused, so this way falls through to hard links while the link call
  // stays the system's own.
  links_only.renameat2 = [](int, const char*, int, const char*, unsigned) { return refuse_call(EINVAL); };
  // A missing override leaves the real calls in place, so the first way is whatever the running
  // file system does with the no-replace flag.
  const std::vector<std::pair<std::string, std::optional<RenameCalls>>> ways = {
      {"no-replace flag", std::nullopt},
      {"hard link", links_only},
      {"reservation", plain_file_system(EINVAL, EPERM)},
  };
  write_text(dir / "victim", "theirs too");
  for (const auto& [name, calls] : ways) {
    // The optional holds an override only for the ways that name one, and it ends with each pass
    // of the loop.
    std::optional<ScopedRenameCalls> scoped;
    if (calls) scoped.emplace(*calls);
    write_text(source, "ours");
    write_text(target, "theirs");
    // Both files keep their text: a taken name is reported rather than replaced.
    EXPECT_EQ(rename_without_replacing(source, target), std::errc::file_exists) << name;
    EXPECT_EQ(read_text(target), "theirs") << name;
    EXPECT_EQ(read_text(source), "ours") << name;
    // A link in the name's place is neither replaced nor followed.
    fs::remove(target);
    // The link points at an existing file, so following it would overwrite "victim"; the checks
    // below show it was neither replaced nor written through.
    fs::create_symlink(dir / "victim", target);
    EXPECT_EQ(rename_without_replacing(source, target), std::errc::file_exists) << name;
    EXPECT_TRUE(fs::is_symlink(target)) << name;
    EXPECT_EQ(read_text(dir / "victim"), "theirs too") << name;
    fs::remove(target);
  }
}

TEST_F(NoReplaceRename, FailedRenameOverTheReservationTakesOnlyTheReservationAway) {
  RenameCalls calls = plain_file_system(EINVAL, EPERM);
  // Only the final rename fails, after the reservation was made; the error must come back
  // unchanged, with the source untouched and the reservation removed.
  calls.renameat = [](int, const char*, int, const char*) { return refuse_call(EIO); };
  const ScopedRenameCalls plain(calls);
  write_text(source, "ours");
  EXPECT_EQ(rename_without_replacing(source, target), std::error_code(EIO, std::generic_category()));
  EXPECT_EQ(read_text(source), "ours");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"a.tmp"});
}

TEST_F(NoReplaceRename, OtherErrorsAreAnsweredAsTheyCame) {
  {
    // No source: nothing is left under the target's name.
    const ScopedRenameCalls plain(plain_file_system(EINVAL, EPERM));
    // A missing source gives ENOENT, and the empty directory shows that no reservation was left
    // under the target name.
    EXPECT_EQ(rename_without_replacing(source, target), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(folder_names(dir.path()).empty());
  }
  // A refusal for a reason of its own takes no other way.
  RenameCalls denied = plain_file_system(EACCES, 0);
  // Any link attempt after EACCES fails the test, so a permission refusal must not send the rename
  // down the fallback ways.
  denied.linkat = [](int, const char*, int, const char*, int) -> int {
    ADD_FAILURE() << "linked after a refusal";
    return -1;
  };
  const ScopedRenameCalls scoped(denied);
  write_text(source, "ours");
  EXPECT_EQ(rename_without_replacing(source, target), std::errc::permission_denied);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"a.tmp"});
}

}  // namespace
}  // namespace tvl::test
