/*
 * Tests the helpers that tie the program to browsers. They check the exact native-messaging
 * manifest text, how registry key names are built, the allowed extension ids and the host path.
 * They check the data folder lookups driven by XDG_DATA_HOME and HOME, and the registration probe,
 * which runs the program named by TVL_REG_EXE. Each test sets its variables through
 * ScopedEnvironment and works inside a TempDir, so nothing outside the temporary folder is read or
 * created.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "browser/data_dir.hpp"
#include "browser/host_registration.hpp"
#include "platform/process_runner.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

namespace tvl::browser {
namespace {

// The expected text is compared byte for byte, so key order, two-space indent, doubled JSON
// backslashes and the missing final newline are all part of the contract.
TEST(HostManifest, IsWrittenInItsExactLayout) {
  const std::string text = native_host_manifest_text(R"(C:\Program Files\Tovrel\tvl-native-host.exe)");
  EXPECT_EQ(text,
            "{\n"
            "  \"name\": \"com.tovrel.tvl\",\n"
            "  \"description\": \"Tovrel Download Manager Native Messaging Host\",\n"
            "  \"path\": \"C:\\\\Program Files\\\\Tovrel\\\\tvl-native-host.exe\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://ockpebnjfmhadgliockpebnjfmhadgli/\",\n"
            "    \"chrome-extension://hbcmkdfalgjnpoeihbcmkdfalgjnpoei/\"\n"
            "  ]\n"
            "}");
  // A path that is not UTF-8 still gives a valid manifest.
  const std::string lossy = native_host_manifest_text(std::string("/opt/t\xff/tvl-native-host"));
  // The lone 0xFF byte is not valid UTF-8, so only the path entry is checked with find: it must
  // hold a three-byte sequence in that place, not the raw byte.
  EXPECT_NE(lossy.find("\"path\": \"/opt/t\xEF\xBF\xBD/tvl-native-host\""), std::string::npos);
}

TEST(HostRegistration, KeysIdsAndHostPath) {
  EXPECT_EQ(native_host_registry_key("Google\\Chrome"),
            R"(HKCU\Software\Google\Chrome\NativeMessagingHosts\com.tovrel.tvl)");
  EXPECT_EQ(native_host_registry_key("BraveSoftware\\Brave-Browser"),
            R"(HKCU\Software\BraveSoftware\Brave-Browser\NativeMessagingHosts\com.tovrel.tvl)");
  EXPECT_EQ(allowed_extension_ids(), (std::vector<std::string>{"ockpebnjfmhadgliockpebnjfmhadgli",
                                                               "hbcmkdfalgjnpoeihbcmkdfalgjnpoei"}));
  // The result is checked before use; on this platform the host file name carries no extension.
  auto host = native_host_path();
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->is_absolute());
  EXPECT_EQ(host->filename(), "tvl-native-host");
}

TEST(DataDir, BothLookupsGiveOneFolderWithTheirOwnError) {
  test::TempDir tmp;
  test::ScopedEnvironment env("XDG_DATA_HOME", tmp.path().string());
  EXPECT_EQ(integration_data_dir(), tmp / "Tovrel" / "TVL");
  EXPECT_EQ(app_data_dir(), tmp / "Tovrel" / "TVL");
  // Both lookups only compute the path; neither creates the folder.
  EXPECT_FALSE(std::filesystem::exists(tmp / "Tovrel"));

  // With neither variable set there is no base folder, so both fail, and each fails with its own
  // outer message.
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  auto a = integration_data_dir();
  auto b = app_data_dir();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().outer(), "unable to find LOCALAPPDATA");
  EXPECT_EQ(b.error().outer(), "unable to find local data directory");
}

TEST(HostRegistration, ProbeSeesExactlyThePresentKeys) {
  test::TempDir tmp;
  test::ScopedEnvironment env;
  env.set("XDG_DATA_HOME", tmp.path().string());
  env.set("XDG_CONFIG_HOME", (tmp / "config").string());
  env.set("TVL_REG_EXE", (std::filesystem::path(TVL_BIN_DIR) / "tvl-reg").string());
  EXPECT_FALSE(is_native_host_registered("Google\\Chrome"));
  // These are reg ADD arguments: the key's default value (/ve), of type REG_SZ, with data /m.json,
  // overwriting (/f).
  ASSERT_EQ(platform::run_process(std::filesystem::path(TVL_BIN_DIR) / "tvl-reg",
                                  {"ADD", native_host_registry_key("Google\\Chrome"), "/ve", "/t", "REG_SZ",
                                   "/d", "/m.json", "/f"}),
            0);
  EXPECT_TRUE(is_native_host_registered("Google\\Chrome"));
  // The probe looks for exactly one key, so another browser's path stays unregistered.
  EXPECT_FALSE(is_native_host_registered("Vivaldi"));
  // A registry tool that cannot be run reads as "not registered", not as an error.
  env.set("TVL_REG_EXE", "/nonexistent/reg");
  EXPECT_FALSE(is_native_host_registered("Google\\Chrome"));
}

TEST(HostRegistration, WithoutAHostNothingIsDone) {
  // The test program has no host beside it.
  test::TempDir tmp;
  test::ScopedEnvironment env("XDG_DATA_HOME", tmp.path().string());
  // With no host beside the test program, registration succeeds without doing anything, the
  // install answer is JSON null, and no data folder appears.
  EXPECT_TRUE(register_native_host());
  EXPECT_EQ(install_browser_integration(), json::Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(tmp / "Tovrel"));
}

}  // namespace
}  // namespace tvl::browser
