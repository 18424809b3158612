#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "platform/process_runner.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tvl::platform {
namespace {

const std::string KEY = R"(HKCU\Software\Google\Chrome\NativeMessagingHosts\com.tovrel.tvl)";
const std::string RUN_KEY = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

class RegStandin : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1); }

  int reg(const std::vector<std::string>& args) {
    auto code = run_process(std::filesystem::path(TVL_BIN_DIR) / "tvl-reg", args);
    EXPECT_TRUE(code) << (code ? "" : code.error().full());
    return code.value_or(-1);
  }

  std::filesystem::path file() const { return tmp_ / "Tovrel" / "TVL" / "registry.json"; }

  std::string file_text() const { return test::read_text(file()); }

  json::Json registry() const { return json::parse_strict(file_text()).value(); }

  test::TempDir tmp_;
};

TEST_F(RegStandin, AddsQueriesAndReplacesTheDefaultValue) {
  const std::string manifest = R"(C:\Users\J Doe\AppData\Local\Tovrel\TVL\com.tovrel.tvl.json)";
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
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "other"}), 1);
  EXPECT_EQ(registry()[KEY][""]["data"], manifest);
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "other", "/f"}), 0);
  EXPECT_EQ(registry()[KEY][""]["data"], "other");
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

  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "m", "/f"}), 0);
  EXPECT_EQ(reg({"DELETE", R"(HKCU\Software\Google)"}), 1);  // not confirmed
  EXPECT_EQ(reg({"QUERY", KEY, "/ve"}), 0);
  EXPECT_EQ(reg({"DELETE", R"(HKCU\Software\Google)", "/f"}), 0);
  EXPECT_EQ(reg({"QUERY", KEY, "/ve"}), 1);
  EXPECT_EQ(reg({"QUERY", RUN_KEY}), 0);
}

TEST_F(RegStandin, RefusesBadSyntaxWithoutTouchingTheFile) {
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "m", "/f"}), 0);
  const std::string before = file_text();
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
  EXPECT_EQ(file_text(), before);
}

TEST_F(RegStandin, LeavesADamagedFileAlone) {
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()) << "{\"HKCU\\\\A\": ";
  const std::string before = file_text();
  EXPECT_EQ(reg({"ADD", KEY, "/ve", "/d", "m", "/f"}), 1);
  EXPECT_EQ(reg({"QUERY", KEY, "/ve"}), 1);
  EXPECT_EQ(file_text(), before);
}

}  // namespace
}  // namespace tvl::platform
