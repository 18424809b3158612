#include "engine/file_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/destinations.hpp"
#include "engine/response_headers.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tvl::engine {
namespace {

struct NameCase {
  std::string input;
  std::string expected;
};

TEST(SanitizeFileName, AppliesEachRuleInOrder) {
  const NameCase cases[] = {
      {"report.pdf", "report.pdf"},
      {"a:b?.zip", "ab.zip"},
      {"x/y\\z<>|*\".txt", "xyz.txt"},
      {std::string("a\x01\x1f"
                   "b.txt"),
       "ab.txt"},
      {"tab\there", "tabhere"},
      {"c\xc2\x85"
       "d\xc2\x9f.bin",
       "cd.bin"},                              // C1 controls U+0085, U+009F
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},  // U+00E9 stays
      {".", ""},
      {"...", ""},
      // Leading dots would make a hidden file; they go after the characters that hid them.
      {".bashrc", "bashrc"},
      {"..bash_login", "bash_login"},
      {"/.profile", "profile"},
      {"\x01.xsessionrc", "xsessionrc"},
      {". .profile", " .profile"},
      {".tar.gz", "tar.gz"},
      {". . .", ""},
      {".con", ""},
      {"..NUL.txt", ""},
      {"name. . ", "name"},
      {"trailing...", "trailing"},
      {"  lead", "  lead"},
      {"CON", ""},
      {"con", ""},
      {"CON.txt", ""},
      {"con.tar.gz", ""},
      {"LPT1.", ""},
      {"lpt1", ""},
      {"com0", ""},
      {"Com9.log", ""},
      {"nul", ""},
      {"aux.x", ""},
      {"prn", ""},
      {"console.txt", "console.txt"},
      {"com10", "com10"},
      {"lpt", "lpt"},
      {"xcon", "xcon"},
      // Windows would open the device for these once it drops the trailing blank or dot.
      {"con ", ""},
      {"CON . ", ""},
      {"nul  ", ""},
      {"lpt9 .", ""},
      {"<con>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.input), c.expected) << "input: " << c.input;
}

// A name keeps room for the program's files beside it (".tvl.part.NNN" and a move's ".tvl-move"
// after it) within the file system's 255 bytes: the stem is shortened, the extension kept.
TEST(SanitizeFileName, LongNamesLeaveRoomForTheFilesBesideThem) {
  EXPECT_EQ(MAX_FILE_NAME_BYTES + std::string_view(".tvl.part.000.tvl-move").size(), 255u);
  EXPECT_EQ(sanitize_file_name(std::string(300, 'a')), std::string(MAX_FILE_NAME_BYTES, 'a'));
  EXPECT_EQ(sanitize_file_name(std::string(250, 'a') + ".pdf"),
            std::string(MAX_FILE_NAME_BYTES - 4, 'a') + ".pdf");
  const std::string fits = std::string(MAX_FILE_NAME_BYTES - 4, 'a') + ".pdf";
  EXPECT_EQ(sanitize_file_name(fits), fits);
  // The stem is cut on a character boundary.
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "\xc3\xa9";
  const std::string cut = sanitize_file_name(two_byte + ".zip");
  EXPECT_EQ(cut.size(), MAX_FILE_NAME_BYTES - 1);  // 229 bytes of stem would end in half a character
  EXPECT_TRUE(cut.ends_with("\xc3\xa9.zip")) << cut;
  // An extension that leaves no room for a stem is cut with the rest.
  EXPECT_EQ(sanitize_file_name("a." + std::string(300, 'x')),
            "a." + std::string(MAX_FILE_NAME_BYTES - 2, 'x'));
}

// The trailing trim runs before the cut, so a cut name may end in a blank or dot again; but
// Windows drops those when it opens the file, so a cut that leaves a device name before them
// empties the name.
TEST(SanitizeFileName, ACutNameMayEndInABlankOrDotButNeverNamesADevice) {
  const std::string blanks(260, ' ');
  const std::string dots(300, '.');
  const std::string long_extension(300, 'y');
  const NameCase cases[] = {
      {std::string(MAX_FILE_NAME_BYTES - 1, 'b') + " c", std::string(MAX_FILE_NAME_BYTES - 1, 'b') + " "},
      {"name" + blanks + "x", "name" + std::string(MAX_FILE_NAME_BYTES - 4, ' ')},
      {"a." + std::string(MAX_FILE_NAME_BYTES - 3, 'x') + "." + long_extension,
       "a." + std::string(MAX_FILE_NAME_BYTES - 3, 'x') + "."},
      {"nux ." + dots + long_extension, "nux ." + std::string(MAX_FILE_NAME_BYTES - 5, '.')},
      {"nul" + blanks + "x", ""},
      {"LPT3" + blanks + "z", ""},
      {"nul ." + dots + long_extension, ""},
      {"con" + blanks + ". " + long_extension, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sanitize_file_name(c.input), c.expected) << "input: " << c.input.substr(0, 12) << "...";
}

// Every way a name from a server or a link reaches the disk: none of them makes a hidden file,
// and a name of dots alone falls back as an empty one does.
TEST(NamesFromOutside, NeverStartWithADot) {
  struct Case {
    std::string name, expected, numbered;
  };
  const Case cases[] = {
      {".profile", "profile", "profile (1)"},
      {"..bash_profile", "bash_profile", "bash_profile (1)"},
      {".config.tar.gz", "config.tar.gz", "config.tar (1).gz"},
      {"...", "download.bin", "download (1).bin"},
  };
  test::TempDir dir;
  const auto& d = dir.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> named =
        c.expected == FALLBACK_FILE_NAME ? std::nullopt : std::optional<std::string>(c.expected);
    EXPECT_EQ(disposition_filename("attachment; filename=\"" + c.name + "\""), named);
    EXPECT_EQ(choose_download_name(c.name, std::nullopt), c.expected);
    EXPECT_EQ(choose_download_name("server.bin", c.name), named.value_or("server.bin"));
    EXPECT_EQ(sanitized_or_fallback(c.name), c.expected);
    // A taken name is numbered from the cleaned name, never from the hidden one.
    EXPECT_EQ(unique_destination(d, c.name), d / c.expected);
    test::write_bytes(d / c.expected, 1);
    EXPECT_EQ(unique_destination(d, c.name), d / c.numbered);
  }
  EXPECT_EQ(download_name_key(".Profile (1)"), "profile");
}

TEST(FittedFileName, NumberedNamesShortenTheStemToo) {
  const std::string stem(MAX_FILE_NAME_BYTES, 's');
  EXPECT_EQ(fitted_file_name(stem, " (12)", "zip"), std::string(MAX_FILE_NAME_BYTES - 9, 's') + " (12).zip");
  EXPECT_EQ(fitted_file_name("short", " (1)", "zip"), "short (1).zip");
  EXPECT_EQ(fitted_file_name("README", " (1)", std::nullopt), "README (1)");
}

TEST(SanitizeFileName, ReplacesInvalidUtf8SoTheNameStaysText) {
  EXPECT_EQ(sanitize_file_name("a\xff"
                               "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(sanitize_file_name("x\xc3"), "x\xef\xbf\xbd");
}

TEST(BlankText, TrimsUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank_text(""));
  EXPECT_TRUE(is_blank_text(" \t\r\n"));
  EXPECT_TRUE(is_blank_text("\xc2\xa0\xe3\x80\x80"));  // NBSP, ideographic space
  EXPECT_FALSE(is_blank_text(" a "));
  EXPECT_EQ(trim_white_space("\xc2\xa0 x y \t"), "x y");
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
    std::optional<std::string_view> requested;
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
    EXPECT_EQ(choose_download_name(c.probe, c.requested), c.expected)
        << c.probe << " / " << c.requested.value_or("<none>");
}

}  // namespace
}  // namespace tvl::engine
