#include <gtest/gtest.h>

#include "bin/tvl-native-host/host.hpp"

namespace tvl::native_host {
namespace {

using platform::ProcessEntry;

TEST(ReadSenderInfo, BrowserIdFromParentThenMessageThenSource) {
  struct Case {
    const char* message;
    std::optional<std::string> parent;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"browser_id":"  EDGE "})", std::nullopt, "edge"},
      {R"({"browser_id":"\u00a0vivaldi\u2003"})", std::nullopt, "vivaldi"},
      {R"({"browser_id":"msedge"})", std::nullopt, std::nullopt},
      {R"({"browser_id":"msedge","source":"Mozilla/5.0 Chrome/120.0"})", std::nullopt, "chrome"},
      {R"({"source":"Mozilla/5.0 Chrome/120.0 Safari/537.36 Edg/120.0"})", std::nullopt, "edge"},
      {R"({"source":"Mozilla/5.0 Chrome/120.0 OPR/105.0"})", std::nullopt, "opera"},
      {R"({"source":"Brave/1.6 Chrome/120.0"})", std::nullopt, "chrome"},
      {R"({"source":"Mozilla/5.0 Brave/1.6"})", std::nullopt, "brave"},
      {R"({"source":"Brave/1.6"})", std::nullopt, std::nullopt},
      {R"({"source":"TVL-EXTENSION:VIVALDI:2.1"})", std::nullopt, "vivaldi"},
      {R"({"source":" tvl-extension:opera:"})", std::nullopt, "opera"},
      {R"({"browser_id":5,"source":7})", std::nullopt, std::nullopt},
      {R"(["browser_id","edge"])", std::nullopt, std::nullopt},
      {R"({"browser_id":"edge"})", "chrome", "chrome"},
      {R"({})", "opera", "opera"},
  };
  for (const auto& c : cases) {
    auto info = read_sender_info(Json::parse(c.message), c.parent);
    EXPECT_EQ(info.browser_id, c.expected) << c.message;
  }
}

TEST(ReadSenderInfo, TakesOnlyStringSenderKeys) {
  auto info = read_sender_info(
      Json::parse(R"({"source":"s","extension_id":"abc","extension_version":"1.2"})"), std::nullopt);
  EXPECT_EQ(info.source, "s");
  EXPECT_EQ(info.extension_id, "abc");
  EXPECT_EQ(info.extension_version, "1.2");

  auto other = read_sender_info(Json::parse(R"({"source":1,"extension_id":null,"extension_version":[]})"),
                                std::nullopt);
  EXPECT_EQ(other.source, std::nullopt);
  EXPECT_EQ(other.extension_id, DEFAULT_EXTENSION_ID);
  EXPECT_EQ(other.extension_version, std::nullopt);
}

TEST(BrowserForProcessName, TrimsAndLowerCases) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"chrome.exe", "chrome"},   {"CHROME.EXE ", "chrome"},  {"chromium", "chrome"},
      {"\tBrave.exe\n", "brave"}, {"msedge", "edge"},         {"vivaldi.exe", "vivaldi"},
      {"opera_gx.exe", "opera"},  {"opera_gx", std::nullopt}, {"edge", std::nullopt},
      {"firefox", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(browser_for_process_name(name), expected) << name;
}

// A chain self=100 -> 99 -> 98 ..., each named `names[i]` (names[0] is the host itself).
std::vector<ProcessEntry> chain(const std::vector<std::string>& names) {
  std::vector<ProcessEntry> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto pid = static_cast<std::uint32_t>(100 - i);
    out.push_back({pid, pid - 1, names[i]});
  }
  return out;
}

TEST(BrowserInAncestry, WalksAtMostEightAncestors) {
  std::vector<std::string> eighth = {"host", "a", "b", "c", "d", "e", "f", "g", "chrome"};
  EXPECT_EQ(browser_in_ancestry(chain(eighth), 100), "chrome");
  std::vector<std::string> ninth = {"host", "a", "b", "c", "d", "e", "f", "g", "h", "chrome"};
  EXPECT_EQ(browser_in_ancestry(chain(ninth), 100), std::nullopt);
  // The nearest browser wins; the host's own name never counts.
  EXPECT_EQ(browser_in_ancestry(chain({"chrome", "sh", "msedge.exe", "brave"}), 100), "edge");
  EXPECT_EQ(browser_in_ancestry(chain({"chrome"}), 100), std::nullopt);
}

TEST(BrowserInAncestry, StopsAtBrokenChains) {
  EXPECT_EQ(browser_in_ancestry({}, 100), std::nullopt);
  EXPECT_EQ(browser_in_ancestry(chain({"host", "sh", "chrome"}), 7), std::nullopt);
  // Its own parent: the walk ends instead of going round.
  EXPECT_EQ(browser_in_ancestry({{100, 99, "host"}, {99, 99, "sh"}, {98, 0, "chrome"}}, 100), std::nullopt);
  EXPECT_EQ(browser_in_ancestry({{100, 0, "host"}}, 100), std::nullopt);
  // A later entry for the same id replaces the earlier one.
  EXPECT_EQ(browser_in_ancestry({{100, 99, "host"}, {99, 1, "chrome"}, {99, 1, "bash"}}, 100), std::nullopt);
  EXPECT_EQ(browser_in_ancestry({{100, 99, "host"}, {99, 1, "bash"}, {99, 1, "vivaldi"}}, 100), "vivaldi");
}

}  // namespace
}  // namespace tvl::native_host
