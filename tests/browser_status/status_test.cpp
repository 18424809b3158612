/*
 * Checks how the browser integration status is assembled. It covers parsing the heartbeat file as
 * a whole-or-nothing map and the minimum extension version. It also covers how each browser row's
 * live, current and registered flags follow heartbeat age, extension id, version and registry
 * keys. Further checks cover which browsers count as installed from the fake program folders, the
 * round trip through the native host's heartbeat writer, and the order of JSON keys. StatusTest
 * points the data and config homes and the registry tool at a temporary folder, so every status
 * call reads only what the test wrote there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bin/tvl-native-host/host.hpp"
#include "browser/browser_detect.hpp"
#include "browser/host_registration.hpp"
#include "browser/integration_status.hpp"
#include "fake_programs.hpp"
#include "platform/process_runner.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace tvl::browser {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// Two extension ids the status treats as its own; LiveAndCurrentFollowAgeIdAndVersion shows that a
// heartbeat carrying any other id is never live, and UNPACKED is the id the status itself reports.
constexpr std::string_view UNPACKED = "ockpebnjfmhadgliockpebnjfmhadgli";
constexpr std::string_view STORE = "hbcmkdfalgjnpoeihbcmkdfalgjnpoei";

// The registry tool built beside the tests; the fixture hands it to the code through TVL_REG_EXE
// and also drives it directly to add and delete keys.
const fs::path REG_TOOL = fs::path(TVL_BIN_DIR) / "tvl-reg";

// A heartbeat map counts only if every entry is valid; one bad entry, a duplicated field or
// trailing text yields an empty map rather than the valid remainder. Entries may be objects (extra
// keys ignored) or arrays of exactly three values.
TEST(HeartbeatFile, OnlyAWholeValidMapIsRead) {
  const BrowserHeartbeat chrome{1700000000000, std::string(UNPACKED), "1.0.3"};
  const BrowserHeartbeatMap just_chrome{{"chrome", chrome}};
  struct Case {
    std::string_view what;
    std::string_view text;
    BrowserHeartbeatMap expected;
  };
  const Case cases[] = {
      {"object entries with blanks around",
       R"(  {"chrome":{"timestamp_ms":1700000000000,"extension_id":"ockpebnjfmhadgliockpebnjfmhadgli","extension_version":"1.0.3"}}
)",
       just_chrome},
      {"array entry and an extra key",
       R"({"chrome":[1700000000000,"ockpebnjfmhadgliockpebnjfmhadgli","1.0.3"],
           "x":{"timestamp_ms":5,"extension_id":"e","extension_version":"v","note":1}})",
       {{"chrome", chrome}, {"x", {5, "e", "v"}}}},
      {"a browser named twice keeps the later value",
       R"({"chrome":[1,"a","b"],"chrome":[1700000000000,"ockpebnjfmhadgliockpebnjfmhadgli","1.0.3"]})",
       just_chrome},
      {"a browser named twice whose first value is bad",
       R"({"chrome":[1,"a"],"chrome":[1700000000000,"ockpebnjfmhadgliockpebnjfmhadgli","1.0.3"]})",
       {}},
      {"empty object", "{}", {}},
      {"missing version", R"({"chrome":[1,"a","b"],"edge":{"timestamp_ms":1,"extension_id":"a"}})", {}},
      {"negative time", R"({"chrome":[1,"a","b"],"edge":[-1,"a","b"]})", {}},
      {"fractional time", R"({"chrome":[1.5,"a","b"]})", {}},
      {"time beyond 64 bits", R"({"chrome":[18446744073709551616,"a","b"]})", {}},
      {"time as text", R"({"chrome":["1","a","b"]})", {}},
      {"id not text", R"({"chrome":[1,7,"b"]})", {}},
      {"array of two", R"({"chrome":[1,"a"]})", {}},
      {"array of four", R"({"chrome":[1,"a","b","c"]})", {}},
      {"a field twice",
       R"({"chrome":{"timestamp_ms":1,"timestamp_ms":2,"extension_id":"a","extension_version":"b"}})",
       {}},
      {"entry not an object", R"({"chrome":"1.0.3"})", {}},
      {"not an object", R"([[1,"a","b"]])", {}},
      {"text after the object", R"({"chrome":[1,"a","b"]} x)", {}},
      {"two objects", R"({"chrome":[1,"a","b"]}{})", {}},
      {"cut short while written", R"({"chrome":[1,"a","b"],"edge":{"timestamp_ms":17)", {}},
      {"not UTF-8", "{\"chrome\":[1,\"a\",\"\xff\"]}", {}},
      {"empty file", "", {}},
  };
  // Each case is labelled with its description, so a failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(parse_browser_heartbeats(c.text), c.expected) << c.what;
}

// The cases put the minimum at release 1.0.1: its pre-releases are older, while 1.0.2-0 is newer
// and build metadata is ignored. Surrounding whitespace is trimmed, leading zeros and empty
// identifiers are refused, and a numeric part too large for an integer is refused in the core but
// accepted in a pre-release.
TEST(ExtensionVersion, CurrentFromTheMinimumOn) {
  const std::pair<std::string_view, bool> cases[] = {
      {"1.0.1", true},
      {" \t1.0.1 \n", true},
      {"1.0.1+7", true},
      {"1.2.0-rc.1", true},
      {"1.0.2-0", true},
      {"1.0.10", true},
      {"2.0.0", true},
      {"1.0.2-99999999999999999999999", true},
      {"1.0.1-beta.2", false},
      {"1.0.1-0", false},
      {"1.0.0", false},
      {"0.9.9", false},
      {"1.0", false},
      {"legacy", false},
      {"", false},
      {"v1.0.1", false},
      {"01.0.1", false},
      {"1.0.1-", false},
      {"1.0.1-01", false},
      {"1.0.1+", false},
      {"1.0.1-a..b", false},
      {"1.0.1 beta", false},
      {"1.0.1.0", false},
      {"99999999999999999999.0.0", false},
      {"1.0.1-be_ta", false},
  };
  for (const auto& [version, current] : cases)
    EXPECT_EQ(is_current_extension_version(version), current) << version;
}

// A user whose data directory and registry live in a temporary folder.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory, and with it the heartbeat file and the manifest, lives at
    // <tmp>/Tovrel/TVL for every test of this fixture.
    env_.set("XDG_DATA_HOME", tmp_.path().string());
    env_.set("XDG_CONFIG_HOME", (tmp_ / "config").string());
    env_.set("TVL_REG_EXE", REG_TOOL.string());
  }

  fs::path data_dir() const { return tmp_ / "Tovrel" / "TVL"; }
  // The default value names m.json, which is never written; RegistrationStatesFollowTheKeys still
  // expects the key alone to count as registered.
  void add_key(std::string_view registry_path) {
    ASSERT_EQ(platform::run_process(REG_TOOL, {"ADD", native_host_registry_key(registry_path), "/ve", "/t",
                                               "REG_SZ", "/d", (tmp_ / "m.json").string(), "/f"}),
              0);
  }
  void delete_key(std::string_view registry_path) {
    ASSERT_EQ(platform::run_process(REG_TOOL, {"DELETE", native_host_registry_key(registry_path), "/f"}), 0);
  }
  void write_heartbeats(std::string_view text) {
    write_text(data_dir() / "extension-heartbeats-v2.json", text);
  }
  // Throws when the id has no row, so a missing browser fails the test with its name instead of
  // reading a bad reference.
  static const DetectedBrowser& row(const BrowserIntegrationStatus& s, std::string_view id) {
    for (const auto& b : s.detected_browsers)
      if (b.id == id) return b;
    throw std::runtime_error("no row " + std::string(id));
  }

  // Declared first, so the temporary folder exists before the environment points at it.
  test::TempDir tmp_;
  test::ScopedEnvironment env_;
  test::RecordingApp app_;
};

TEST_F(StatusTest, WithoutHeartbeatsNoBrowserHasContact) {
  for (bool malformed : {false, true}) {
    SCOPED_TRACE(malformed ? "one entry without a version" : "no file");
    // Edge's entry lacks a version, so the whole map is rejected and Chrome's valid entry is
    // dropped too.
    if (malformed)
      write_heartbeats(R"({"chrome":[1000,"ockpebnjfmhadgliockpebnjfmhadgli","1.0.1"],
                           "edge":{"timestamp_ms":1000,"extension_id":"hbcmkdfalgjnpoeihbcmkdfalgjnpoei"}})");
    auto s = browser_integration_status(app_, 1000);
    EXPECT_FALSE(s.extension_contacted);
    EXPECT_EQ(s.last_extension_contact_ms, std::nullopt);
    // All five rows are reported even when no heartbeat was read.
    ASSERT_EQ(s.detected_browsers.size(), 5u);
    for (const auto& b : s.detected_browsers) {
      EXPECT_FALSE(b.extension_live) << b.id;
      EXPECT_FALSE(b.extension_current) << b.id;
      EXPECT_EQ(b.last_extension_contact_ms, std::nullopt) << b.id;
      EXPECT_EQ(b.extension_version, std::nullopt) << b.id;
      EXPECT_EQ(b.extension_id, std::nullopt) << b.id;
    }
  }
}

// The live window is 150,000 ms and includes its edge. Chrome's heartbeat is exactly 150,000 ms
// older than now, so it is live; Edge's is 150,001 ms older, so it is not. Vivaldi's lies 5,000 ms
// in the future and counts as age 0.
TEST_F(StatusTest, LiveAndCurrentFollowAgeIdAndVersion) {
  const std::uint64_t now = 1'800'000'000'000;
  write_heartbeats(R"({
    "chrome": {"timestamp_ms": 1799999850000, "extension_id": "ockpebnjfmhadgliockpebnjfmhadgli", "extension_version": " 1.0.1 "},
    "edge": {"timestamp_ms": 1799999849999, "extension_id": "hbcmkdfalgjnpoeihbcmkdfalgjnpoei", "extension_version": "1.0.1"},
    "brave": [1800000000000, "aaaabbbbccccddddaaaabbbbccccdddd", "2.0.0"],
    "vivaldi": [1800000005000, "hbcmkdfalgjnpoeihbcmkdfalgjnpoei", "1.0.1-beta.2"],
    "chromium": [1900000000000, "ockpebnjfmhadgliockpebnjfmhadgli", "9.9.9"]
  })");
  // The chromium entry is 100,000,000,000 ms ahead and belongs to no row, but it still sets the
  // overall last contact.
  auto s = browser_integration_status(app_, now);

  struct Expect {
    std::string_view id;
    bool live, current;
    std::optional<std::uint64_t> time;
    std::optional<std::string> version, extension;
  };
  const Expect expected[] = {
      // Exactly at the edge of the window, blanks around the version.
      {"chrome", true, true, 1799999850000, " 1.0.1 ", std::string(UNPACKED)},
      // One millisecond older: reported, but neither live nor current.
      {"edge", false, false, 1799999849999, "1.0.1", std::string(STORE)},
      // An extension that is not ours is never live.
      {"brave", false, false, 1800000000000, "2.0.0", "aaaabbbbccccddddaaaabbbbccccdddd"},
      // A time ahead of the clock has age 0; a pre-release of the minimum is too old.
      {"vivaldi", true, false, 1800000005000, "1.0.1-beta.2", std::string(STORE)},
      {"opera", false, false, std::nullopt, std::nullopt, std::nullopt},
  };
  // Rows come in the fixed order chrome, edge, brave, vivaldi, opera; no heartbeat key adds or
  // reorders one.
  ASSERT_EQ(s.detected_browsers.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& b = s.detected_browsers[i];
    const auto& e = expected[i];
    SCOPED_TRACE(std::string(e.id));
    EXPECT_EQ(b.id, e.id);
    EXPECT_EQ(b.extension_live, e.live);
    EXPECT_EQ(b.extension_current, e.current);
    EXPECT_EQ(b.last_extension_contact_ms, e.time);
    EXPECT_EQ(b.extension_version, e.version);
    EXPECT_EQ(b.extension_id, e.extension);
  }
  // True because chrome and vivaldi are live.
  EXPECT_TRUE(s.extension_contacted);
  // The entry under a key that is no browser of ours counts here only.
  EXPECT_EQ(s.last_extension_contact_ms, 1900000000000u);

  // Once the newest of them is older than the window, nothing is live any more.
  auto later = browser_integration_status(app_, now + 5000 + 150'001);
  EXPECT_FALSE(later.extension_contacted);
  EXPECT_EQ(later.last_extension_contact_ms, 1900000000000u);
}

// The expectations show chromium_registered as true while any Vivaldi or Brave key exists, and
// Opera's row following Chrome's key: deleting Chrome's key clears Opera even though Opera has no
// key of its own.
TEST_F(StatusTest, RegistrationStatesFollowTheKeys) {
  auto s = browser_integration_status(app_, 0);
  EXPECT_FALSE(s.chrome_registered || s.edge_registered || s.chromium_registered);
  for (const auto& b : s.detected_browsers) EXPECT_FALSE(b.bridge_registered) << b.id;

  add_key("Google\\Chrome");
  add_key("Vivaldi");
  s = browser_integration_status(app_, 0);
  EXPECT_TRUE(s.chrome_registered);
  EXPECT_FALSE(s.edge_registered);
  EXPECT_TRUE(s.chromium_registered);
  EXPECT_TRUE(row(s, "chrome").bridge_registered);
  EXPECT_FALSE(row(s, "edge").bridge_registered);
  EXPECT_FALSE(row(s, "brave").bridge_registered);
  EXPECT_TRUE(row(s, "vivaldi").bridge_registered);
  EXPECT_TRUE(row(s, "opera").bridge_registered);  // Opera reads Chrome's key

  delete_key("Google\\Chrome");
  delete_key("Vivaldi");
  add_key("BraveSoftware\\Brave-Browser");
  s = browser_integration_status(app_, 0);
  EXPECT_FALSE(s.chrome_registered);
  EXPECT_FALSE(row(s, "opera").bridge_registered);
  EXPECT_TRUE(s.chromium_registered);
  EXPECT_TRUE(row(s, "brave").bridge_registered);

  // A registry tool that cannot start reads as no key at all.
  env_.set("TVL_REG_EXE", (tmp_ / "no-reg").string());
  s = browser_integration_status(app_, 0);
  EXPECT_FALSE(s.chromium_registered);
  EXPECT_FALSE(row(s, "brave").bridge_registered);
}

TEST_F(StatusTest, FilesFoldersAndInstalledBrowsers) {
  // Only Edge under PROGRAMFILES(X86) and Opera GX under LOCALAPPDATA are placed, so exactly those
  // two rows read as installed.
  test::BrowserFolders folders;
  folders.install("LOCALAPPDATA", "Programs\\Opera GX\\opera.exe");
  folders.install("PROGRAMFILES(X86)", "Microsoft\\Edge\\Application\\msedge.exe");

  auto s = browser_integration_status(app_, 0);
  EXPECT_EQ(s.extension_id, UNPACKED);
  // The test program has no host beside it, and nothing was registered yet.
  EXPECT_FALSE(s.host_executable_found);
  EXPECT_FALSE(s.native_manifest_found);
  EXPECT_FALSE(s.extension_folder_found);
  EXPECT_EQ(s.extension_folder_path, "");
  std::vector<std::pair<std::string, bool>> installed;
  for (const auto& b : s.detected_browsers) installed.emplace_back(b.id, b.installed);
  EXPECT_EQ(installed,
            (std::vector<std::pair<std::string, bool>>{
                {"chrome", false}, {"edge", true}, {"brave", false}, {"vivaldi", false}, {"opera", true}}));

  // A manifest containing only "{}" is enough, so the check expects the manifest file to be
  // present rather than read.
  write_text(data_dir() / "com.tovrel.tvl.json", "{}");
  test::TempDir resources;
  app_.set_resource_dir(resources.path());
  s = browser_integration_status(app_, 0);
  EXPECT_TRUE(s.native_manifest_found);
  EXPECT_FALSE(s.extension_folder_found);
  // The expected extension path is reported even while the folder does not exist yet.
  EXPECT_EQ(s.extension_folder_path, (resources / "chrome-extension").string());
  fs::create_directory(resources / "chrome-extension");
  EXPECT_TRUE(browser_integration_status(app_, 0).extension_folder_found);

  // Without a data directory there is neither a manifest nor a heartbeat.
  write_heartbeats(R"({"chrome":[0,"ockpebnjfmhadgliockpebnjfmhadgli","1.0.1"]})");
  // With both XDG_DATA_HOME and HOME unset there is no data directory. The heartbeat at time 0
  // would otherwise be live at now 0, so its absence shows the file was not read.
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  s = browser_integration_status(app_, 0);
  EXPECT_FALSE(s.native_manifest_found);
  EXPECT_EQ(s.last_extension_contact_ms, std::nullopt);
  EXPECT_FALSE(row(s, "chrome").extension_live);
}

TEST_F(StatusTest, ReadsTheHeartbeatsTheNativeHostWrites) {
  const std::uint64_t now = 1'800'000'000'000;
  // The writer takes the same timestamps as the reader, so the ages here are 1,000 ms and 500 ms,
  // both inside the window.
  native_host::record_heartbeats_in(data_dir(), {"popup", "chrome", std::string(UNPACKED), "1.0.4"},
                                    now - 1000);
  native_host::record_heartbeats_in(data_dir(), {std::nullopt, "edge", std::string(STORE), std::nullopt},
                                    now - 500);
  auto s = browser_integration_status(app_, now);
  EXPECT_TRUE(row(s, "chrome").extension_live);
  EXPECT_TRUE(row(s, "chrome").extension_current);
  EXPECT_EQ(row(s, "chrome").last_extension_contact_ms, now - 1000);
  // The host's word for an extension that gave no version is never current.
  EXPECT_TRUE(row(s, "edge").extension_live);
  EXPECT_FALSE(row(s, "edge").extension_current);
  // An extension that sent no version is stored as "legacy", which the version check rejects.
  EXPECT_EQ(row(s, "edge").extension_version, "legacy");
  // Edge's heartbeat is the newer of the two, at now - 500.
  EXPECT_EQ(s.last_extension_contact_ms, now - 500);
}

TEST(StatusJson, KeysInTheirDeclaredOrder) {
  BrowserIntegrationStatus s;
  s.extension_id = std::string(UNPACKED);
  s.host_executable_found = true;
  s.extension_folder_path = "/opt/tvl/chrome-extension";
  s.last_extension_contact_ms = 42;
  // Fields in declaration order: id, name, installed, bridge_registered, extensions page, live,
  // last contact, version, extension id, current. The JSON below lists them in that same order.
  DetectedBrowser with{"edge",  "Microsoft Edge",   true, true, "edge://extensions", true, 42,
                       "1.0.1", std::string(STORE), true};
  DetectedBrowser without{"opera", "Opera", false, false, "opera://extensions", false, {}, {}, {}, false};
  s.detected_browsers = {with, without};
  EXPECT_EQ(
      json::dump_compact(to_json(s)),
      R"({"extension_id":"ockpebnjfmhadgliockpebnjfmhadgli","host_executable_found":true,)"
      R"("native_manifest_found":false,"chrome_registered":false,"edge_registered":false,)"
      R"("chromium_registered":false,"extension_folder_found":false,)"
      R"("extension_folder_path":"/opt/tvl/chrome-extension","extension_contacted":false,)"
      R"("last_extension_contact_ms":42,"detected_browsers":[)"
      R"({"id":"edge","name":"Microsoft Edge","installed":true,"bridge_registered":true,)"
      R"("extensions_page":"edge://extensions","extension_live":true,"last_extension_contact_ms":42,)"
      R"("extension_version":"1.0.1","extension_id":"hbcmkdfalgjnpoeihbcmkdfalgjnpoei","extension_current":true},)"
      R"({"id":"opera","name":"Opera","installed":false,"bridge_registered":false,)"
      R"("extensions_page":"opera://extensions","extension_live":false,"last_extension_contact_ms":null,)"
      R"("extension_version":null,"extension_id":null,"extension_current":false}]})");
  // An empty optional becomes an explicit null rather than a missing key.
  s.last_extension_contact_ms.reset();
  EXPECT_TRUE(to_json(s)["last_extension_contact_ms"].is_null());
}

}  // namespace
}  // namespace tvl::browser
