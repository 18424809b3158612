/*
 * Runs the built tvl-reg program against a temporary home and checks that ADD, QUERY and DELETE
 * answer with reg-style exit codes: 0 for success and 1 for not found, refused or bad syntax.
 * Values are kept in a JSON file under XDG_DATA_HOME. Host keys and the Run key are also mirrored
 * as files under XDG_CONFIG_HOME: a symlink to the manifest for a host key's default value, and a
 * desktop entry for each Run value. The tests check the exit codes, the JSON file and those files.
 * They also check that bad input, a damaged file, or files the program did not make are left as
 * they were.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "platform/process_runner.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/piped_process.hpp"
#include "support/temp_dir.hpp"

namespace tvl::platform {
namespace {

// A host key whose default value is a manifest path; the program also links that path into the
// host folder matching the key.
const std::string KEY = R"(HKCU\Software\Google\Chrome\NativeMessagingHosts\com.tovrel.tvl)";
const std::string RUN_KEY = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

// Each test gets a fresh temporary folder and points both XDG variables into it, so the program
// reads and writes only there.
class RegStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", tmp_.path().string());
    env_.set("XDG_CONFIG_HOME", config().string());
  }

  // The exit code and the standard output of one run.
  std::pair<int, std::string> reg_output(const std::vector<std::string>& args) {
    // Unlike reg, this captures standard output, which QUERY fills with the values it finds;
    // standard error goes to a file in the temporary folder.
    test::PipedProcess run(
        std::filesystem::path(TVL_BIN_DIR) / "tvl-reg",
        {.args = args, .env = test::current_environment(), .stderr_path = tmp_ / "stderr", .cwd = {}});
    std::string out;
    const int code = run.finish(&out);
    return {code, out};
  }

  std::filesystem::path config() const { return tmp_ / "config"; }

  // A failure to start the program fails the test and yields -1, which no expected code matches.
  int reg(const std::vector<std::string>& args) {
    auto code = run_process(std::filesystem::path(TVL_BIN_DIR) / "tvl-reg", args);
    EXPECT_TRUE(code) << (code ? "" : code.error().full());
    return code.value_or(-1);
  }

  // The JSON file holding every stored value, under the XDG_DATA_HOME set in SetUp.
  std::filesystem::path file() const { return tmp_ / "Tovrel" / "TVL" / "registry.json"; }

  std::string file_text() const { return test::read_text(file()); }

  json::Json registry() const { return json::parse_strict(file_text()).value(); }

  test::TempDir tmp_;
  test::ScopedEnvironment env_;
};

TEST_F(RegStandin, AddsQueriesAndReplacesTheDefaultValue) {
  const std::string manifest = "/home/J Doe/.local/share/Tovrel/TVL/com.tovrel.tvl.json";
  // Before any ADD the key is absent, so QUERY answers 1.
  EXPECT_EQ(reg({"QUERY", KEY, "/ve"}), 1);
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/t", "REG_SZ", "/d", manifest, "/f"}), 0);
  EXPECT_EQ(registry()[KEY][""], (json::Json{{"type", "REG_SZ"}, {"data", manifest}}));

  // Keys and switches are case-insensitive and the long root names the same hive.
  EXPECT_EQ(reg({"query", R"(HKEY_CURRENT_USER\SOFTWARE\google\chrome\NativeMessagingHosts\COM.TOVREL.TVL)",
                 "/VE"}),
            0);
  // The parent exists through its subkey.
  EXPECT_EQ(reg({"QUERY", R"(HKCU\Software\Google\Chrome)"}), 0);

  // Without /f an existing value is kept: the confirmation reads an empty input.
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "/other"}), 1);
  // The refused ADD left the stored data as it was.
  EXPECT_EQ(registry()[KEY][""]["data"], manifest);
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "/other", "/f"}), 0);
  EXPECT_EQ(registry()[KEY][""]["data"], "/other");
}

TEST_F(RegStandin, DeletesNamedValuesAndWholeKeys) {
  EXPECT_EQ(
      reg({"ADD", RUN_KEY, "/v", "TovrelDownloadManager", "/t", "REG_SZ", "/d", "\"x\" --background", "/f"}),
      0);
  EXPECT_EQ(reg({"QUERY", RUN_KEY, "/v", "TovrelDownloadManager"}), 0);
  EXPECT_EQ(reg({"QUERY", RUN_KEY, "/v", "Other"}), 1);
  EXPECT_EQ(reg({"DELETE", RUN_KEY, "/v", "TovrelDownloadManager", "/f"}), 0);
  EXPECT_EQ(reg({"QUERY", RUN_KEY, "/v", "TovrelDownloadManager"}), 1);
  // Removing a value that is not there fails, as reg.exe does.
  EXPECT_EQ(reg({"DELETE", RUN_KEY, "/v", "TovrelDownloadManager", "/f"}), 1);

  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "/m", "/f"}), 0);
  // Without /f the confirmation reads an empty input and refuses, so KEY is still there. With /f
  // the whole subtree goes, KEY included, while the Run key in another branch stays.
  EXPECT_EQ(reg({"DELETE", R"(HKCU\Software\Google)"}), 1);  // not confirmed
  EXPECT_EQ(reg({"QUERY", KEY, "/ve"}), 0);
  EXPECT_EQ(reg({"DELETE", R"(HKCU\Software\Google)", "/f"}), 0);
  EXPECT_EQ(reg({"QUERY", KEY, "/ve"}), 1);
  EXPECT_EQ(reg({"QUERY", RUN_KEY}), 0);
}

TEST_F(RegStandin, RefusesBadSyntaxWithoutTouchingTheFile) {
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "/m", "/f"}), 0);
  const std::string before = file_text();
  // Each entry breaks one rule: no arguments, no key, an unknown verb, an unknown root, /v with no
  // name, /v together with /ve, an unknown type, /d given twice, /f on QUERY, and /d on DELETE.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"ADD"},
      {"FROB", KEY},
      {"ADD", R"(HKXX\Software\A)", "/ve", "/f"},
      {"ADD", KEY, "/v"},
      {"ADD", KEY, "/v", "a", "/ve", "/f"},
      {"ADD", KEY, "/ve", "/t", "REG_FOO", "/d", "x", "/f"},
      {"ADD", KEY, "/ve", "/d", "x", "/d", "y", "/f"},
      {"QUERY", KEY, "/f"},
      {"DELETE", KEY, "/d", "x"},
  };
  for (const auto& args : bad) {
    EXPECT_EQ(reg(args), 1) << (args.empty() ? "" : args[0]) << " " << args.size();
  }
  // Compared as text, so even a rewrite with the same content would show.
  EXPECT_EQ(file_text(), before);
}

TEST_F(RegStandin, LeavesADamagedFileAlone) {
  std::filesystem::create_directories(file().parent_path());
  // The file stops in the middle of an object and cannot be parsed; ADD and QUERY both fail
  // instead of starting a new file.
  std::ofstream(file()) << "{\"HKCU\\\\A\": ";
  const std::string before = file_text();
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "/m", "/f"}), 1);
  EXPECT_EQ(reg({"QUERY", KEY, "/ve"}), 1);
  EXPECT_EQ(file_text(), before);
}

// Each browser's key puts a link to the manifest where that browser looks for user-level hosts.
TEST_F(RegStandin, HostKeysPlaceTheManifestWhereEachBrowserLooks) {
  // Each pair is the key part under Software and the folder under XDG_CONFIG_HOME where its link
  // goes.
  const std::pair<std::string, std::string> browsers[] = {
      {R"(Google\Chrome)", "google-chrome"},
      {R"(Microsoft\Edge)", "microsoft-edge"},
      {"Chromium", "chromium"},
      {R"(BraveSoftware\Brave-Browser)", "BraveSoftware/Brave-Browser"},
      {"Vivaldi", "vivaldi"},
  };
  // The manifest path holds a blank, so the link target must be taken whole.
  const std::string manifest = (tmp_ / "data dir" / "com.tovrel.tvl.json").string();
  for (const auto& [browser, folder] : browsers) {
    const std::string key = R"(HKCU\Software\)" + browser + R"(\NativeMessagingHosts\com.tovrel.tvl)";
    const auto place = config() / folder / "NativeMessagingHosts" / "com.tovrel.tvl.json";
    EXPECT_EQ(reg_output({"QUERY", key, "/ve"}).first, 1) << browser;

    EXPECT_EQ(reg({"ADD", key, "/ve", "/t", "REG_SZ", "/d", manifest, "/f"}), 0) << browser;
    ASSERT_TRUE(std::filesystem::is_symlink(place)) << place;
    EXPECT_EQ(std::filesystem::read_symlink(place), manifest);
    auto [code, out] = reg_output({"QUERY", key, "/ve"});
    EXPECT_EQ(code, 0) << browser;
    // QUERY prints the default value as (Default), its type and its data, separated by four
    // blanks, one value per line.
    EXPECT_NE(out.find("(Default)    REG_SZ    " + manifest + "\n"), std::string::npos) << out;

    // Removed by hand: the browser no longer finds the host, and adding again puts it back.
    std::filesystem::remove(place);
    // QUERY looks at the link too: with the link gone the key counts as absent.
    EXPECT_EQ(reg({"QUERY", key, "/ve"}), 1) << browser;
    EXPECT_EQ(reg({"ADD", key, "/ve", "/t", "REG_SZ", "/d", manifest, "/f"}), 0) << browser;
    EXPECT_TRUE(std::filesystem::is_symlink(place)) << place;

    EXPECT_EQ(reg({"DELETE", key, "/f"}), 0) << browser;
    // symlink_status is used because a plain exists would follow a dangling link; this checks that
    // the link itself is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(place))) << place;
    EXPECT_EQ(reg({"QUERY", key, "/ve"}), 1) << browser;
  }
  // Other keys, and values other than the default, have no file.
  EXPECT_EQ(
      reg({"ADD", R"(HKCU\Software\Opera\NativeMessagingHosts\com.tovrel.tvl)", "/ve", "/d", "x", "/f"}), 0);
  // A named value on a host key, like a key under a vendor not in the list above, succeeds but
  // creates no link.
  EXPECT_EQ(reg({"ADD", KEY, "/v", "other", "/d", "x", "/f"}), 0);
  EXPECT_FALSE(
      std::filesystem::exists(config() / "google-chrome" / "NativeMessagingHosts" / "com.tovrel.tvl.json"));
}

TEST_F(RegStandin, AFileThatIsNotOursIsNeitherReplacedNorRemoved) {
  const auto place = config() / "google-chrome" / "NativeMessagingHosts" / "com.tovrel.tvl.json";
  // A regular file already at the link's place belongs to someone else. ADD then fails and writes
  // nothing, not even the JSON file.
  test::write_text(place, "{\"name\":\"theirs\"}");
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "/m.json", "/f"}), 1);
  EXPECT_EQ(test::read_text(place), "{\"name\":\"theirs\"}");
  EXPECT_FALSE(std::filesystem::exists(file()));
  // What is there is what the browser finds.
  EXPECT_EQ(reg({"QUERY", KEY, "/ve"}), 0);

  // A link of ours replaced by the user's file stays when the key goes.
  std::filesystem::remove(place);
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "/m.json", "/f"}), 0);
  std::filesystem::remove(place);
  // A link pointing elsewhere is not the one ADD made, so DELETE removes the key but keeps this
  // link.
  std::filesystem::create_symlink("/elsewhere.json", place);
  EXPECT_EQ(reg({"DELETE", KEY, "/f"}), 0);
  EXPECT_EQ(std::filesystem::read_symlink(place), "/elsewhere.json");
}

TEST_F(RegStandin, RefusesNamesAndDataThatCannotBecomeFiles) {
  // Each case has something that cannot become a file. It is either a key or value name that is
  // not one plain file name, data for a host key that is not an absolute path, or a Run command
  // with a line break or only blanks. None may create the data or config folders.
  const std::vector<std::vector<std::string>> bad = {
      {"ADD", R"(HKCU\Software\Chromium\NativeMessagingHosts\..)", "/ve", "/d", "/m.json", "/f"},
      {"ADD", R"(HKCU\Software\Chromium\NativeMessagingHosts\a/b)", "/ve", "/d", "/m.json", "/f"},
      {"ADD", "HKCU\\Software\\Chromium\\NativeMessagingHosts\\a\nb", "/ve", "/d", "/m.json", "/f"},
      {"ADD", R"(HKCU\Software\Chromium\NativeMessagingHosts\com.tovrel.tvl)", "/ve", "/d", "m.json", "/f"},
      {"ADD", R"(HKCU\Software\Chromium\NativeMessagingHosts\com.tovrel.tvl)", "/ve", "/d", "/m\n.json",
       "/f"},
      {"ADD", RUN_KEY, "/v", "../../evil", "/d", "/bin/true", "/f"},
      {"ADD", RUN_KEY, "/v", "a/b", "/d", "/bin/true", "/f"},
      {"ADD", RUN_KEY, "/v", "Tvl", "/d", "\"/bin/true\"\n--x", "/f"},
      {"ADD", RUN_KEY, "/v", "Tvl", "/d", "  ", "/f"},
  };
  for (const auto& args : bad) EXPECT_EQ(reg(args), 1) << args[2] << " " << args.back();
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(config()));
}

// The Run value becomes an autostart entry whose Exec line gives back the same words.
TEST_F(RegStandin, RunValuesBecomeAutostartEntries) {
  const auto entry = config() / "autostart" / "TovrelDownloadManager.desktop";
  // Each pair is Run data and its expected Exec line. Quotes are dropped where no blank needs
  // them, and % is doubled. Inside quotes, $, backtick and quote get two backslashes each. A word
  // with a backslash is quoted and each backslash becomes four. The Exec line thus splits back
  // into the same words.
  const std::pair<std::string, std::string> cases[] = {
      {R"("/opt/tvl/tovrel-download-manager" --background)", "/opt/tvl/tovrel-download-manager --background"},
      {R"("/home/J Doe/Apps/tvl" --background)", R"("/home/J Doe/Apps/tvl" --background)"},
      {R"("/a/100% $x`y" "quo\"te" back\slash)", R"("/a/100%% \\$x\\`y" "quo\\"te" "back\\\\slash")"},
  };
  for (const auto& [data, exec] : cases) {
    EXPECT_EQ(reg({"ADD", RUN_KEY, "/v", "TovrelDownloadManager", "/t", "REG_SZ", "/d", data, "/f"}), 0)
        << data;
    EXPECT_EQ(test::read_text(entry), "[Desktop Entry]\nType=Application\nName=TovrelDownloadManager\nExec=" +
                                          exec + "\nX-GNOME-Autostart-enabled=true\n")
        << data;
  }
  EXPECT_EQ(reg({"DELETE", RUN_KEY, "/v", "TovrelDownloadManager", "/f"}), 0);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // An entry the user edited is theirs: removing the value leaves it.
  EXPECT_EQ(reg({"ADD", RUN_KEY, "/v", "TovrelDownloadManager", "/d", "/bin/tvl", "/f"}), 0);
  // The entry no longer matches what ADD wrote, so DELETE of the whole Run key leaves it in place.
  test::write_text(entry, "[Desktop Entry]\nExec=/bin/tvl --mine\n");
  EXPECT_EQ(reg({"DELETE", RUN_KEY, "/f"}), 0);
  EXPECT_EQ(test::read_text(entry), "[Desktop Entry]\nExec=/bin/tvl --mine\n");
}

}  // namespace
}  // namespace tvl::platform
