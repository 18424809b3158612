/*
 * Checks that the host names the browser from its own ancestor processes. A real chain of launcher
 * copies runs the host, and the browser_id in the last-heartbeat file is compared.
 */
#include <gtest/gtest.h>

#include "native_host/host_process.hpp"

namespace tvl::test {
namespace {

// The host started at the bottom of a real chain of processes: each name (outermost first) is a copy of
// the launcher that starts the next one as its child.
json heartbeat_under(const std::vector<std::string>& chain, const std::string& message) {
  HostHome home;
  auto dir = home.root() / "chain";
  std::filesystem::create_directories(dir);
  std::vector<std::string> programs;
  for (const auto& name : chain) {
    // A name repeated in the chain reuses one copy.
    if (!std::filesystem::exists(dir / name)) std::filesystem::copy_file(launcher_helper(), dir / name);
    programs.push_back((dir / name).string());
  }
  programs.push_back(built_host().string());
  // The first program is run, and each launcher starts the next path among its arguments, ending
  // with the host.
  std::vector<std::string> args(programs.begin() + 1, programs.end());
  HostProcess host(home, programs.front(), args);
  host.send(message);
  host.read_frame();
  EXPECT_EQ(host.finish(), 0);
  return json::parse(read_text(home.data_dir() / "extension-heartbeat.json"));
}

TEST(HostParentBrowser, FoundAmongTheFirstEightAncestors) {
  const std::vector<std::string> seven(7, "helper");
  const std::vector<std::string> eight(8, "helper");
  struct Case {
    std::vector<std::string> chain;
    json browser_id;
  };
  // Names match ignoring case, surrounding spaces and .exe, and non-browser ancestors such as sh
  // are passed over. The closest browser wins, so opera beats chromium.
  std::vector<Case> cases = {
      {{}, nullptr},
      {{"chrome"}, "chrome"},
      {{"CHROME.EXE "}, "chrome"},
      {{"msedge.exe", "sh"}, "edge"},
      {{"chromium", "opera"}, "opera"},
      {{"firefox"}, nullptr},
      // What the Linux packages run.
      {{"vivaldi-bin", "sh"}, "vivaldi"},
      {{"chromium-browser"}, "chrome"},
      {{"brave-browser"}, "brave"},
  };
  Case eighth{{"brave"}, "brave"};
  eighth.chain.insert(eighth.chain.end(), seven.begin(), seven.end());
  // brave as the eighth ancestor is found; pushed to ninth by eight helpers, it is not.
  Case ninth{{"brave"}, nullptr};
  ninth.chain.insert(ninth.chain.end(), eight.begin(), eight.end());
  cases.push_back(eighth);
  cases.push_back(ninth);
  for (const auto& c : cases) {
    auto heartbeat = heartbeat_under(c.chain, R"({"type":"ping"})");
    EXPECT_EQ(heartbeat["browser_id"], c.browser_id)
        << c.chain.size() << " " << (c.chain.empty() ? "" : c.chain[0]);
  }
}

TEST(HostParentBrowser, OverridesWhatTheMessageSays) {
  // The ancestor's name wins over the message's browser_id, while source is kept as sent.
  auto heartbeat = heartbeat_under({"vivaldi"}, R"({"type":"ping","browser_id":"edge","source":"Edg/1"})");
  EXPECT_EQ(heartbeat["browser_id"], "vivaldi");
  EXPECT_EQ(heartbeat["source"], "Edg/1");
}

}  // namespace
}  // namespace tvl::test
