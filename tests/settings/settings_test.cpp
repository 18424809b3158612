/*
 * Tests for the settings module. They cover the defaults, how the default download root falls back
 * through the environment, and loading a JSON settings file in object or positional-array form,
 * where any error discards the whole file. They also cover range normalisation, pretty and compact
 * serialisation, replacing the settings file on disk with its permissions, and creating the
 * download folders. The fixture points XDG_DOWNLOAD_DIR at a Downloads folder inside a fresh
 * temporary directory, so the default root is predictable. Most cases take default_app_settings(),
 * change a few fields, and compare the result with what load_settings or normalize_settings
 * returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tvl::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SettingsTest : public ::testing::Test {
 protected:
  // The initialisers rely on declaration order: dir_ needs tmp_ already built, and xdg_ needs
  // downloads_. Reordering the fields below would read members that are not yet constructed.
  SettingsTest()
      : dir_(tmp_.path()), downloads_(dir_ / "Downloads"), xdg_("XDG_DOWNLOAD_DIR", downloads_.string()) {}

  // This is the root that default_download_root() yields while xdg_ holds the variable at
  // downloads_.
  std::string default_root() const { return (downloads_ / "TovDownloadManager").string(); }

  void write(const fs::path& file, const std::string& bytes) { test::write_text(file, bytes); }
  static std::string read(const fs::path& file) { return test::read_text(file); }

  test::TempDir tmp_;
  fs::path dir_;
  fs::path downloads_;
  // This is declared last so the variable is set only after downloads_ exists, and it stays set
  // for the whole test.
  test::ScopedEnvironment xdg_;
};

TEST_F(SettingsTest, DefaultsFollowTheTable) {
  const AppSettings d = default_app_settings();
  EXPECT_EQ(d.theme, "light");
  EXPECT_EQ(d.download_root, default_root());
  EXPECT_TRUE(d.auto_categorize);
  EXPECT_EQ(d.default_connections, 12u);
  EXPECT_EQ(d.max_active_downloads, 3u);
  EXPECT_EQ(d.retry_count, 4u);
  EXPECT_EQ(d.retry_delay_ms, 1200u);
  EXPECT_EQ(d.bandwidth_limit_kbps, 0u);
  EXPECT_TRUE(d.close_to_tray);
  EXPECT_FALSE(d.start_with_windows);
  EXPECT_TRUE(d.check_for_updates);
}

// Fallback order: an absolute XDG_DOWNLOAD_DIR is used as is. With XDG_DOWNLOAD_DIR unset,
// HOME/Downloads is used. A relative XDG_DOWNLOAD_DIR with no HOME gives the current folder ".".
TEST_F(SettingsTest, DefaultRootFallsBackFromDownloadsToProfileToCurrentFolder) {
  EXPECT_EQ(default_download_root(), downloads_ / "TovDownloadManager");
  {
    test::ScopedEnvironment env;
    env.set("XDG_DOWNLOAD_DIR", std::nullopt);
    env.set("HOME", dir_.string());
    EXPECT_EQ(default_download_root(), dir_ / "Downloads" / "TovDownloadManager");
  }
  {
    test::ScopedEnvironment env;
    env.set("XDG_DOWNLOAD_DIR", "relative/dl");
    env.set("HOME", std::nullopt);
    EXPECT_EQ(default_download_root(), fs::path(".") / "TovDownloadManager");
  }
}

TEST_F(SettingsTest, NoFileGivesTheDefaults) {
  // Neither a missing file nor a missing parent folder is an error; both give the defaults.
  EXPECT_EQ(load_settings(dir_ / "settings.json"), default_app_settings());
  EXPECT_EQ(load_settings(dir_ / "missing" / "settings.json"), default_app_settings());
}

TEST_F(SettingsTest, ValidFilesAreReadKeyByKeyAndNormalised) {
  struct Case {
    const char* text;
    // Each case maps the defaults to the expected result, so it states only the fields it changes.
    AppSettings (*expected)(AppSettings);
  } cases[] = {
      {R"({"theme":"dark"})",
       [](AppSettings s) {
         // A single known key changes only its own field.
         s.theme = "dark";
         return s;
       }},
      {R"({"colour":"blue","theme":"dark","extra":{"deep":[1,null,{"x":-1.5}]}})"
       "\n\t ",
       [](AppSettings s) {
         // Unknown keys are skipped whatever they hold, including nested arrays, null and floats,
         // and trailing whitespace after the value is accepted.
         s.theme = "dark";
         return s;
       }},
      {R"(["dark","D:\\Data",false])",
       [](AppSettings s) {
         // A JSON array fills fields by position in declaration order and may stop early. The
         // backslash root also gets the app folder appended.
         s.theme = "dark";
         s.download_root = R"(D:\Data\TovDownloadManager)";
         s.auto_categorize = false;
         return s;
       }},
      {R"({"theme":"dark","extra":{"a":1,"a":2},"colour":1,"colour":[{"b":0,"b":-0}]})",
       [](AppSettings s) {
         // Duplicate keys inside unknown values, or repeated unknown keys, are tolerated; only a
         // repeated known key is refused, as the broken-file list shows.
         s.theme = "dark";
         return s;
       }},
      {R"({"theme":"Dark","default_connections":0,"retry_delay_ms":18446744073709551615,"download_root":"  "})",
       [](AppSettings s) {
         // A valid file is still normalised. "Dark" does not match exactly, so the theme stays
         // light. Zero connections become 1, the largest uint64 delay is clamped to 15000, and a
         // blank root falls back to the default.
         s.default_connections = 1;
         s.retry_delay_ms = 15000;
         return s;
       }},
      {R"(["light","/srv/files",true,32,10,0,250,0,false,true,false])",
       [](AppSettings s) {
         // A full array of all eleven fields, with values at the edges of their ranges.
         s.download_root = "/srv/files/TovDownloadManager";
         s.default_connections = 32;
         s.max_active_downloads = 10;
         s.retry_count = 0;
         s.retry_delay_ms = 250;
         s.close_to_tray = false;
         s.start_with_windows = true;
         s.check_for_updates = false;
         return s;
       }},
  };
  const fs::path file = dir_ / "settings.json";
  for (const auto& c : cases) {
    write(file, c.text);
    EXPECT_EQ(load_settings(file), c.expected(default_app_settings())) << c.text;
  }
}

TEST_F(SettingsTest, AnyBrokenFileIsDiscardedWhole) {
  // Every entry would be valid except for one flaw. The flaws include a negative or -0 integer, a
  // wrong type, null, stray bytes before or after the record, a repeated known key, a float or
  // exponent where an integer is expected, 1 for a boolean, a value one past the uint64 range,
  // truncation, an embedded NUL, malformed string bytes, twelve array elements, a bare string and
  // an empty file.
  const std::string bad[] = {
      R"({"theme":"dark","retry_count":-1})",
      R"({"theme":"dark","max_active_downloads":"3"})",
      R"({"theme":null})",
      "\xEF\xBB\xBF{\"theme\":\"dark\"}",
      R"({"theme":"dark","theme":"dark"})",
      R"({"extra":{"theme":1},"retry_count":1,"retry_count":1})",
      R"({"theme":"dark","retry_count":-0})",
      R"(["dark","r",true,-0])",
      std::string("{\"theme\":\"dark\"}\0x", 18),
      "{\"theme\":\"dark\",\"download_root\":\"\xff\"}",
      R"({"theme":"dark","default_connections":12.0})",
      R"({"theme":"dark","default_connections":1e3})",
      R"({"theme":"dark","auto_categorize":1})",
      R"({"theme":"dark","bandwidth_limit_kbps":18446744073709551616})",
      R"({"theme":"dark"} x)",
      R"({"theme":"dark")",  // cut short
      R"(["dark",null])",
      R"(["dark","r",true,1,1,1,1,1,true,true,true,"twelfth"])",
      R"("dark")",
      "",
  };
  const fs::path file = dir_ / "settings.json";
  for (const auto& text : bad) {
    write(file, text);
    // Even the valid "theme":"dark" is not kept: the result is exactly the defaults, never a
    // partial merge.
    EXPECT_EQ(load_settings(file), default_app_settings()) << text;
  }
  // A folder that carries the settings file's name also yields the defaults.
  fs::create_directories(dir_ / "folder.json");
  EXPECT_EQ(load_settings(dir_ / "folder.json"), default_app_settings());
}

TEST_F(SettingsTest, WhatIsNoRegularFileOfSaneSizeIsUnreadableAndNeverBlocks) {
  const fs::path file = dir_ / "settings.json";
  const std::string dark = R"({"theme":"dark"})";
  write(dir_ / "dark.json", dark);
  // This proves dark.json itself loads as non-default. When the symlink case then returns the
  // defaults, it is the link that was refused, not its target.
  ASSERT_NE(load_settings(dir_ / "dark.json"), default_app_settings());
  // A valid record that trailing blanks make larger than any settings file.
  write(dir_ / "huge.json", dark + std::string(1024 * 1024, ' '));
  // Each setup puts something other than a small regular file at the settings path: a symlink to a
  // valid file, a copy of the oversized file, and a FIFO.
  const std::function<void()> hostile[] = {
      [&] { fs::create_symlink(dir_ / "dark.json", file); },
      [&] { fs::copy_file(dir_ / "huge.json", file); },
      [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
  };
  for (std::size_t i = 0; i < std::size(hostile); ++i) {
    // The previous setup is removed first, because each setup creates the path afresh and would
    // fail if it already existed.
    fs::remove(file);
    hostile[i]();
    // A reader stuck in opening the FIFO is let go after a while, so that the fault shows as a
    // failure rather than a hang.
    test::FifoRescue rescue(file);
    const AppSettings loaded = load_settings(file);
    // The rescue must report false, meaning load_settings returned without blocking on the FIFO.
    EXPECT_FALSE(rescue.finish()) << i;
    EXPECT_EQ(loaded, default_app_settings()) << i;
  }
  // The next start writes the defaults in place of whatever stood there: a file of the user's alone.
  const mode_t old_mask = ::umask(022);
  SharedSettings shared(default_app_settings());
  EXPECT_TRUE(write_settings_file(file, shared));
  ::umask(old_mask);
  // The FIFO left by the last setup is replaced by a regular file, not a link or a special file.
  EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// parse_app_settings works on text and returns an error whose outer() message names the record,
// the offending key or the literal.
TEST(SettingsReader, ErrorsNameTheRecordOrTheKey) {
  struct Case {
    const char* text;
    const char* mention;
  } cases[] = {
      {"5", "struct AppSettings"},
      {R"({"retry_count":"4"})", "struct AppSettings"},
      {R"({"retry_count":"4"})", "retry_count"},
      {R"({"theme":"a","theme":"b"})", "duplicate field `theme`"},
      {R"({"bandwidth_limit_kbps":-0})", "-0"},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12])", "struct AppSettings"},
  };
  for (const auto& c : cases) {
    // The same retry_count input appears twice, to show that one message carries both the record
    // name and the key.
    auto r = parse_app_settings(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().outer(), HasSubstr(c.mention)) << c.text;
  }
  // The reader keeps values as given; bringing them into range is the normaliser's job.
  auto raw = app_settings_from_json(json::Json::parse(R"({"default_connections":0,"theme":"x"})"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->default_connections, 0u);
  EXPECT_EQ(raw->theme, "x");
  // Values built in code carry signed integers; only the negative ones are refused.
  json::Json built = json::Json::object();
  built["retry_count"] = 2;
  auto from_code = app_settings_from_json(built);
  ASSERT_TRUE(from_code) << from_code.error().full();
  EXPECT_EQ(from_code->retry_count, 2u);
  built["retry_count"] = -2;
  EXPECT_FALSE(app_settings_from_json(built));
  // Field indices are zero-based in declaration order and match key names exactly, so "Theme" is
  // not found.
  EXPECT_EQ(app_settings_field_index("check_for_updates"), 10u);
  EXPECT_EQ(app_settings_field_index("Theme"), std::nullopt);
}

TEST_F(SettingsTest, NormalisationBoundaries) {
  struct NumberCase {
    // A pointer to member lets one loop cover every numeric field and its bounds.
    std::uint64_t AppSettings::*field;
    std::uint64_t in, out;
  } numbers[] = {
      {&AppSettings::default_connections, 0, 1},
      {&AppSettings::default_connections, 1, 1},
      {&AppSettings::default_connections, 32, 32},
      {&AppSettings::default_connections, 33, 32},
      {&AppSettings::max_active_downloads, 0, 1},
      {&AppSettings::max_active_downloads, 10, 10},
      {&AppSettings::max_active_downloads, 11, 10},
      {&AppSettings::retry_count, 0, 0},
      {&AppSettings::retry_count, 10, 10},
      {&AppSettings::retry_count, 11, 10},
      {&AppSettings::retry_delay_ms, 0, 250},
      {&AppSettings::retry_delay_ms, 250, 250},
      {&AppSettings::retry_delay_ms, 251, 251},
      {&AppSettings::retry_delay_ms, 15000, 15000},
      {&AppSettings::retry_delay_ms, 15001, 15000},
      {&AppSettings::bandwidth_limit_kbps, 0, 0},
      {&AppSettings::bandwidth_limit_kbps, 10'000'000, 10'000'000},
      {&AppSettings::bandwidth_limit_kbps, 20'000'000, 10'000'000},
      {&AppSettings::bandwidth_limit_kbps, UINT64_MAX, 10'000'000},
  };
  for (const auto& c : numbers) {
    AppSettings s = default_app_settings();
    // Only the field under test differs between input and expectation, so a change to any other
    // field also fails the case.
    s.*c.field = c.in;
    AppSettings expected = s;
    expected.*c.field = c.out;
    EXPECT_EQ(normalize_settings(s), expected) << c.in;
  }

  struct TextCase {
    const char* in;
    const char* out;
  } themes[] = {{"dark", "dark"}, {"light", "light"}, {"Dark", "light"}, {" dark", "light"}, {"", "light"}};
  for (const auto& c : themes) {
    AppSettings s = default_app_settings();
    s.theme = c.in;
    EXPECT_EQ(normalize_settings(s).theme, c.out) << c.in;
  }

  const std::string dflt = default_root();
  // The app folder is appended unless the last component already matches it ignoring case, with or
  // without a trailing separator. A slash is used only for roots that start with "/" and contain
  // no backslash; every other root, including "relative/dl", gets a backslash. An existing
  // trailing separator or a bare drive is not doubled: "D:\" becomes "D:\TovDownloadManager".
  // Roots made only of whitespace, including non-ASCII spaces, become the default root.
  TextCase roots[] = {
      {R"(D:\Data)", R"(D:\Data\TovDownloadManager)"},
      {R"(D:\Data\tovdownloadmanager)", R"(D:\Data\tovdownloadmanager)"},
      {R"(D:\Data\TovDownloadManager\)", R"(D:\Data\TovDownloadManager\)"},
      {R"(D:\)", R"(D:\TovDownloadManager)"},
      {"D:", "D:TovDownloadManager"},
      {R"( D:\Data)", R"( D:\Data\TovDownloadManager)"},
      {R"(D:\Data\..)", R"(D:\Data\..\TovDownloadManager)"},
      {R"(D:\Data\TovDownloadManagers)", R"(D:\Data\TovDownloadManagers\TovDownloadManager)"},
      {R"(\\server\share)", R"(\\server\share\TovDownloadManager)"},
      {"C:/Users/u/TOVDOWNLOADMANAGER/", "C:/Users/u/TOVDOWNLOADMANAGER/"},
      // POSIX roots written with slashes only are joined with a slash on this build.
      {"/home/u/Downloads", "/home/u/Downloads/TovDownloadManager"},
      {"/home/u/Downloads/", "/home/u/Downloads/TovDownloadManager"},
      {"/", "/TovDownloadManager"},
      {"/home/u/TovDownloadManager", "/home/u/TovDownloadManager"},
      {"/home/u\\odd", "/home/u\\odd\\TovDownloadManager"},
      // Two leading slashes name a folder here, not a network share.
      {"//x", "//x/TovDownloadManager"},
      {"//x/TovDownloadManager", "//x/TovDownloadManager"},
      {"//", "//TovDownloadManager"},
      {"/srv/TovDownloadManager/.", "/srv/TovDownloadManager/."},
      {"/srv/TovDownloadManager/..", "/srv/TovDownloadManager/../TovDownloadManager"},
      {"relative/dl", "relative/dl\\TovDownloadManager"},
      {"   ", dflt.c_str()},
      {"", dflt.c_str()},
      {"\t\u3000\u00A0\n", dflt.c_str()},
  };
  for (const auto& c : roots) {
    AppSettings s = default_app_settings();
    s.download_root = c.in;
    const AppSettings once = normalize_settings(s);
    EXPECT_EQ(once.download_root, c.out) << "[" << c.in << "]";
    // A folder of that name is never doubled, however often the root is read.
    EXPECT_EQ(normalize_settings(once).download_root, c.out) << "[" << c.in << "]";
  }

  // Booleans have no range and pass through unchanged in either state.
  AppSettings flags = default_app_settings();
  flags.auto_categorize = false;
  flags.close_to_tray = false;
  flags.start_with_windows = true;
  flags.check_for_updates = false;
  EXPECT_EQ(normalize_settings(flags), flags);
}

// The root holds quotes and backslashes to exercise JSON escaping, and already ends in the app
// folder, so normalisation leaves it alone. load_settings therefore returns sample() exactly. The
// remaining fields keep AppSettings' own initial values, which the expected file shows equal the
// defaults.
AppSettings sample() {
  AppSettings s;
  s.theme = "dark";
  s.download_root = R"(D:\Data "x"\TovDownloadManager)";
  s.default_connections = 8;
  s.bandwidth_limit_kbps = 512;
  s.start_with_windows = true;
  return s;
}

TEST_F(SettingsTest, FileIsPrettyAndCommandFormIsCompact) {
  // The parent folders do not exist yet; write_settings_file must create them.
  const fs::path file = dir_ / "nested" / "data" / "settings.json";
  ASSERT_TRUE(write_settings_file(file, SharedSettings(sample())));
  // The file form indents two spaces and puts ": " after each key. Fields appear in declaration
  // order, with no trailing newline.
  EXPECT_EQ(read(file),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"download_root\": \"D:\\\\Data \\\"x\\\"\\\\TovDownloadManager\",\n"
            "  \"auto_categorize\": true,\n"
            "  \"default_connections\": 8,\n"
            "  \"max_active_downloads\": 3,\n"
            "  \"retry_count\": 4,\n"
            "  \"retry_delay_ms\": 1200,\n"
            "  \"bandwidth_limit_kbps\": 512,\n"
            "  \"close_to_tray\": true,\n"
            "  \"start_with_windows\": true,\n"
            "  \"check_for_updates\": true\n"
            "}");
  // The compact form carries the same fields and escaping without any whitespace.
  EXPECT_EQ(
      serialize_app_settings(sample()),
      R"({"theme":"dark","download_root":"D:\\Data \"x\"\\TovDownloadManager","auto_categorize":true,)"
      R"("default_connections":8,"max_active_downloads":3,"retry_count":4,"retry_delay_ms":1200,)"
      R"("bandwidth_limit_kbps":512,"close_to_tray":true,"start_with_windows":true,"check_for_updates":true})");
  EXPECT_EQ(load_settings(file), sample());
}

TEST_F(SettingsTest, RewriteReplacesTheWholeFileAndLeavesNothingBeside) {
  const fs::path file = dir_ / "settings.json";
  // The old content is longer than the new, so any leftover tail would show if the file were
  // overwritten in place.
  write(file, std::string(4096, ' ') + R"({"theme":"dark"})");  // longer than what replaces it
  SharedSettings shared(default_app_settings());
  ASSERT_TRUE(write_settings_file(file, shared));
  EXPECT_EQ(read(file), serialize_app_settings_pretty(default_app_settings()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Only the settings file may remain; no temporary file is left beside it.
  EXPECT_THAT(names, ::testing::ElementsAre("settings.json"));
}

TEST_F(SettingsTest, ReaderOfTheOldFileNeverSeesItCutShort) {
  const fs::path file = dir_ / "settings.json";
  const std::string old_bytes = serialize_app_settings_pretty(sample());
  write(file, old_bytes);
  std::ifstream reader(file, std::ios::binary);  // opened before the rewrite
  ASSERT_TRUE(write_settings_file(file, SharedSettings(default_app_settings())));
  std::stringstream seen;
  seen << reader.rdbuf();
  // A reader that opened the file earlier still sees the full old bytes. The new content therefore
  // arrives as a replacement file, not by rewriting the old one in place.
  EXPECT_EQ(seen.str(), old_bytes);
  EXPECT_EQ(read(file), serialize_app_settings_pretty(default_app_settings()));
}

TEST_F(SettingsTest, WriteFailures) {
  SharedSettings shared(default_app_settings());

  fs::create_directories(dir_ / "settings.json");
  // With a folder at the target the write fails under the "write TVL settings" message. The folder
  // is left intact and nothing else is left beside it.
  auto on_folder = write_settings_file(dir_ / "settings.json", shared);
  ASSERT_FALSE(on_folder);
  EXPECT_EQ(on_folder.error().outer(), "write TVL settings");
  EXPECT_TRUE(fs::is_directory(dir_ / "settings.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temp file left

  write(dir_ / "blocker", "x");
  // When the parent path is a file, the failure comes earlier and carries a different, non-empty
  // message.
  auto no_folder = write_settings_file(dir_ / "blocker" / "settings.json", shared);
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().outer(), "write TVL settings");
  EXPECT_FALSE(no_folder.error().outer().empty());
}

TEST_F(SettingsTest, AReadOnlyFileIsNotReplacedAndAWritableOneKeepsOnlyItsOwnersMode) {
  const fs::path file = dir_ / "settings.json";
  const std::string old_bytes = serialize_app_settings_pretty(sample());
  SharedSettings shared(default_app_settings());
  // The first mode lacks owner write, the second has it. Both grant group read, so the effect on
  // group bits shows.
  for (const auto mode : {fs::perms::owner_read | fs::perms::group_read,
                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read}) {
    write(file, old_bytes);
    fs::permissions(file, mode);
    const bool writable = (mode & fs::perms::owner_write) != fs::perms::none;
    auto written = write_settings_file(file, shared);
    EXPECT_EQ(written.has_value(), writable);
    if (!written) {
      EXPECT_EQ(written.error().outer(), "write TVL settings");
      // A read-only file is refused with the system's EACCES message and keeps its bytes and its
      // mode.
      EXPECT_EQ(written.error().root(), std::generic_category().message(EACCES));
    }
    EXPECT_EQ(read(file), writable ? serialize_app_settings_pretty(default_app_settings()) : old_bytes);
    // Group and others lose access: the file sits in the user's private data folder.
    EXPECT_EQ(fs::status(file).permissions(), writable ? mode & fs::perms::owner_all : mode);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    // Full owner access is restored so that the next round's write() can overwrite the file.
    fs::permissions(file, fs::perms::owner_all);
  }
}

TEST_F(SettingsTest, AFullDiskKeepsTheOldFileAndTellsTheSystemsMessage) {
  const fs::path file = dir_ / "settings.json";
  write(file, "{}");
  SharedSettings shared(default_app_settings());
  Status written;
  {
    // The size limit holds only inside this block, so the checks below can read the file freely.
    const test::FileSizeLimit full(16);
    written = write_settings_file(file, shared);
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().outer(), "write TVL settings");
  // The system's EFBIG message surfaces as the root cause, the old "{}" stays, and no partial
  // temporary file remains.
  EXPECT_EQ(written.error().root(), std::generic_category().message(EFBIG));
  EXPECT_EQ(read(file), "{}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SettingsTest, DownloadFoldersAreCreatedBelowTheRoot) {
  AppSettings s = default_app_settings();
  s.download_root = (dir_ / "root" / "TovDownloadManager").string();
  ASSERT_TRUE(ensure_download_folders(s));
  // A second call over folders that already exist must also succeed.
  ASSERT_TRUE(ensure_download_folders(s));  // existing folders are fine
  for (const char* c : {"Programs", "Compressed", "Images", "Videos", "Audio", "Documents", "Other"}) {
    EXPECT_TRUE(fs::is_directory(fs::path(s.download_root) / c)) << c;
  }

  s.download_root = (dir_ / "flat" / "TovDownloadManager").string();
  s.auto_categorize = false;
  ASSERT_TRUE(ensure_download_folders(s));
  // With auto_categorize off, only the root is created, and it stays empty.
  EXPECT_TRUE(fs::is_empty(s.download_root));
}

TEST_F(SettingsTest, DownloadFolderFailures) {
  write(dir_ / "file", "x");
  AppSettings s = default_app_settings();
  s.download_root = (dir_ / "file" / "TovDownloadManager").string();
  auto root = ensure_download_folders(s);
  ASSERT_FALSE(root);
  // A file in the root's path makes creating the root fail under this message.
  EXPECT_EQ(root.error().outer(), "create TovDownloadManager folder");

  // A file where the third category folder belongs stops the run there with the OS's message.
  s.download_root = (dir_ / "root").string();
  fs::create_directories(s.download_root);
  write(dir_ / "root" / "Images", "x");
  auto category = ensure_download_folders(s);
  ASSERT_FALSE(category);
  // A category failure carries just one level, the OS message, without the root's wrapper.
  // Categories are made in list order and the run stops at the first failure: Compressed exists
  // but Videos does not.
  EXPECT_EQ(category.error().chain().size(), 1u);
  EXPECT_NE(category.error().outer(), "create TovDownloadManager folder");
  EXPECT_TRUE(fs::is_directory(dir_ / "root" / "Compressed"));
  EXPECT_FALSE(fs::exists(dir_ / "root" / "Videos"));
}

}  // namespace
}  // namespace tvl::settings
