/*
 * Checks three Windows path helpers against tables: file_name picks the last normal component,
 * parse_prefix classifies a leading prefix and measures it, and join appends a name to a base.
 * Outside a verbatim "\\?\" prefix both slash kinds separate components and a trailing "." is
 * ignored. After a verbatim prefix only back slashes separate.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/winpath.hpp"

namespace tvl::winpath {
namespace {

TEST(WinPath, FileNameIsTheLastNameComponent) {
  struct Case {
    const char* path;
    // An empty optional means the path ends in no normal name. This covers a root, a bare drive, a
    // share root, "..", a verbatim trailing ".", a device path, "." and the empty string.
    std::optional<std::string> name;
  } cases[] = {
      {R"(D:\Data)", "Data"},
      {R"(D:\Data\)", "Data"},
      {R"(D:\Data\TovDownloadManager\)", "TovDownloadManager"},
      {R"(D:/Data//x//)", "x"},
      {R"(D:\Data\.)", "Data"},
      {R"( D:\Data)", "Data"},
      {"D:foo", "foo"},
      {"/home/u/Downloads", "Downloads"},
      {R"(\\server\share\x)", "x"},
      {R"(\\server)", "server"},  // not a share: a rooted relative name
      {R"(\\?\D:\Data)", "Data"},
      {R"(\\?\D:\Data/x)", "Data/x"},  // a slash does not separate after a verbatim prefix
      {R"(D:\)", std::nullopt},
      {"D:", std::nullopt},
      {R"(D:\Data\..)", std::nullopt},
      {R"(\\server\share)", std::nullopt},
      {R"(\\server\share\)", std::nullopt},
      {"//server/share/", std::nullopt},
      {R"(\\?\D:\Data\.)", std::nullopt},
      {R"(\\?\UNC\server\share)", std::nullopt},
      {R"(\\.\COM1)", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = file_name(c.path);
    // The returned view is copied into a string so that both sides are optional strings and
    // compare as values.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.name) << c.path;
  }
}

TEST(WinPath, PrefixKinds) {
  struct Case {
    const char* path;
    std::optional<PrefixKind> kind;
    // The length counts every character of the prefix. For example, "\\srv\share" is 2 slashes + 3
    // + 1 + 5 = 11, and "\\?\C:" is 6.
    std::size_t length;
  } cases[] = {
      {R"(c:\x)", PrefixKind::Disk, 2},
      {R"(\\srv\share\x)", PrefixKind::Unc, 11},
      {"//srv/share", PrefixKind::Unc, 11},
      {R"(\\?\C:\x)", PrefixKind::VerbatimDisk, 6},
      {R"(\\?\UNC\srv\share\x)", PrefixKind::VerbatimUnc, 17},
      {R"(\\?\Volume{1}\x)", PrefixKind::Verbatim, 13},
      {R"(\\.\COM1)", PrefixKind::DeviceNs, 8},
      {R"(\\srv)", std::nullopt, 0},
      {"1:", std::nullopt, 0},
      {R"(\x)", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // A missing prefix is expected for a server with no share, a drive name that is not a letter,
    // and a root with no prefix.
    auto p = parse_prefix(c.path);
    ASSERT_EQ(p.has_value(), c.kind.has_value()) << c.path;
    if (p) {
      EXPECT_EQ(p->kind, *c.kind) << c.path;
      EXPECT_EQ(p->length, c.length) << c.path;
    }
  }
}

// A back slash is added only when the base is non-empty and does not already end in a separator or
// a bare drive colon, so "D:" + "T" gives "D:T". A name with its own prefix replaces the base. A
// rooted name keeps only the base's prefix, so "\\server\share\a" + "\x" gives "\\server\share\x".
// Under a verbatim prefix, empty components are dropped and ".." removes one component, while "."
// is kept.
TEST(WinPath, JoinPutsOneBackslashUnlessTheTextEndsInASeparator) {
  struct Case {
    const char* base;
    const char* name;
    const char* joined;
  } cases[] = {
      {R"(D:\Data)", "T", R"(D:\Data\T)"},
      {R"(D:\Data\)", "T", R"(D:\Data\T)"},
      {"D:\\Data/", "T", "D:\\Data/T"},
      {R"(D:\)", "T", R"(D:\T)"},
      {"D:", "T", "D:T"},
      {"", "T", "T"},
      {"Data", "T", R"(Data\T)"},
      {R"( D:\Data)", "T", R"( D:\Data\T)"},
      {R"(\\server\share)", "T", R"(\\server\share\T)"},
      {"/home/u", "T", R"(/home/u\T)"},
      // A name with its own prefix or root replaces all or part of the base.
      {R"(D:\Data)", R"(E:\x)", R"(E:\x)"},
      {R"(D:\Data)", R"(\x)", R"(D:\x)"},
      {R"(\\server\share\a)", R"(\x)", R"(\\server\share\x)"},
      // After a verbatim prefix the result is rebuilt from the components.
      {R"(\\?\D:\Data\\x\)", "T", R"(\\?\D:\Data\x\T)"},
      {R"(\\?\D:\Data\.)", "T", R"(\\?\D:\Data\.\T)"},
      {R"(\\?\D:\Data)", "..", R"(\\?\D:\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.base, c.name), c.joined) << c.base << " + " << c.name;
}

}  // namespace
}  // namespace tvl::winpath
