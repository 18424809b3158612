#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "browser/handoff/handoff_files.hpp"
#include "native_host/host_process.hpp"

namespace tvl::test {
namespace {

// Every file the data directory holds below `dir`, to prove no temporary or stray file is left.
std::vector<std::string> all_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form stops at the first failure instead of throwing, so a folder that does not
  // exist yields an empty list.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  // Sorted so tests can compare against a fixed list whatever order the iterator returns.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HostHandoff, DownloadReachesTheApplicationWithTheWholeMessage) {
  HostHome home;
  HostProcess host(home, home.install_host(true));
  const std::string message =
      R"({"url":"https://example.test/f.zip","type":"add_download","filename":"f.zip","strict_download":true,
      "save_dir":"/downloads","connections":4,"browser_id":"chrome","extension_version":"1.2","zz":{"b":1,"a":[2]}})";
  host.send(message);
  auto reply = host.read_frame();
  ASSERT_TRUE(reply);

  auto requests = folder_names(home.data_dir() / "standin-requests");
  ASSERT_EQ(requests.size(), 1u);
  // Drops the last five characters, the extension, leaving the stem that must be a version-4 UUID
  // and the reply's download_id.
  std::string stem = requests[0].substr(0, requests[0].size() - 5);
  EXPECT_TRUE(std::regex_match(
      stem, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(*reply, R"({"download_id":")" + stem +
                        R"(","filename":"f.zip","launched":true,"ok":true,"total_size":null})");
  // The request is the message itself, keys in byte order at every level.
  EXPECT_EQ(read_text(home.data_dir() / "standin-requests" / requests[0]),
            browser::dump_pretty(nlohmann::json::parse(message)));
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(host.stderr_text(), "");
  // The application took the request, the host took the result; nothing else is left.
  poll_until(std::chrono::seconds(5), [&] { return folder_names(home.inbox()).empty(); });
  // Only the two heartbeat files, the stored request and the start marker may remain; a leftover
  // temporary or result file fails the comparison.
  EXPECT_EQ(all_files(home.data_dir()),
            (std::vector<std::string>{"extension-heartbeat.json", "extension-heartbeats-v2.json",
                                      "standin-requests/" + requests[0], "standin-started"}));
}

TEST(HostHandoff, ResultsArePassedOnWithLaunched) {
  struct Case {
    std::string result;
    std::string reply;
  };
  // An object result keeps its fields with launched forced to true and keys sorted, null and an
  // array pass through unchanged, and empty or truncated text becomes the unreadable-result error.
  const std::vector<Case> cases = {
      {R"({"ok":true,"launched":false,"zeta":1,"download_id":"d"})",
       R"({"download_id":"d","launched":true,"ok":true,"zeta":1})"},
      {"{\n  \"error\": \"refused\",\n  \"fallback_to_browser\": true,\n  \"ok\": false\n}",
       R"({"error":"refused","fallback_to_browser":true,"launched":true,"ok":false})"},
      {"null", "null"},
      {" [] ", "[]"},
      {"", R"({"error":"TVL returned an unreadable handoff result","launched":true,"ok":false})"},
      {R"({"ok":tr)", R"({"error":"TVL returned an unreadable handoff result","launched":true,"ok":false})"},
  };
  for (const auto& c : cases) {
    HostHome home;
    // A fresh home per case; TVL_STANDIN_RESULT gives the text that comes back as the
    // application's result.
    HostProcess host(home, home.install_host(true), {}, {{"TVL_STANDIN_RESULT", c.result}});
    host.send(R"({"type":"add_download","url":"http://example.test/a"})");
    EXPECT_EQ(host.read_frame(), c.reply) << c.result;
    EXPECT_EQ(host.finish(), 0);
    // The results folder is empty after the reply, so the host removes the result it has read.
    EXPECT_TRUE(folder_names(home.results()).empty()) << c.result;
  }
}

TEST(HostHandoff, RunningApplicationElsewhereAnswersWithLaunchedFalse) {
  HostHome home;
  HostProcess host(home, home.install_host(false));
  InboxResponder responder(home, R"({"download_id":"x","filename":"a","ok":true,"total_size":5})");
  host.send(R"({"type":"add_download","url":"http://"})");
  EXPECT_EQ(host.read_frame(),
            R"({"download_id":"x","filename":"a","launched":false,"ok":true,"total_size":5})");
  responder.join();
  // Compared as parsed JSON, not as bytes.
  EXPECT_EQ(nlohmann::json::parse(responder.request_text()),
            nlohmann::json::parse(R"({"type":"add_download","url":"http://"})"));
  EXPECT_EQ(host.finish(), 0);
}

TEST(HostHandoff, TheRequestAppearsOnlyWhole) {
  HostHome home;
  std::filesystem::create_directories(home.inbox());
  // The watch starts before the host, so every event on the inbox is recorded.
  FolderWatch watch(home.inbox());
  HostProcess host(home, home.install_host(false));
  InboxResponder responder(home, "{}");
  host.send(R"({"type":"add_download","url":"https://example.test/a"})");
  EXPECT_EQ(host.read_frame(), R"({"launched":false})");
  responder.join();
  // The single .json event is moved_to: the request is written under another name and renamed, so
  // a reader never sees it half written.
  EXPECT_EQ(watch.json_events(), std::vector<std::string>{"moved_to " + responder.stem() + ".json"});
  EXPECT_EQ(host.finish(), 0);
}

TEST(HostHandoff, TheLargestMessageThatPrintsBeyondTheReceiversLimitFallsBackToTheBrowser) {
  // The largest message the host takes, nested so that its pretty-printed request passes 4 MiB.
  json message = {
      {"type", "add_download"}, {"url", "https://example.test/big.zip"}, {"strict_download", false}};
  // Leaves sit three arrays deep, so each gets its own deeply indented line when pretty-printed.
  message["deep"] = json::array({json::array({json::array()})});
  auto& leaves = message["deep"][0][0];
  for (int i = 0; i < 1'000'000; ++i) leaves.push_back(0);
  message["pad"] = "";
  // Unsigned, so an oversized dump would wrap to a huge value, which the next assertion catches. A
  // million leaves take about 2,000,000 bytes, leaving roughly 97,000 bytes of padding up to
  // 2,097,152.
  const std::size_t short_by = 2'097'152 - message.dump().size();
  ASSERT_LT(short_by, 2'097'152u);
  message["pad"] = std::string(short_by, 'p');
  ASSERT_EQ(message.dump().size(), 2'097'152u);
  // The same message pretty-printed passes the inbox's limit, while compact it is exactly 2 MiB.
  ASSERT_GT(browser::dump_pretty(message).size(), browser::MAX_INBOX_REQUEST_BYTES);

  HostHome home;
  HostProcess host(home, home.install_host(true));
  host.send(message);
  // The reply tells the extension to fall back to the browser's own download, and nothing is
  // written.
  EXPECT_EQ(host.read_reply(), (json{{"error", browser::HANDOFF_REQUEST_TOO_LARGE},
                                     {"fallback_to_browser", true},
                                     {"launched", false},
                                     {"ok", false}}));
  // Not fatal: the host goes on with the next message.
  host.send(R"({"type":"ping"})");
  EXPECT_EQ(host.read_reply()["ok"], true);
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(all_files(home.inbox()), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "standin-requests"));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "standin-started")) << "nothing to start it for";
}

TEST(HostHandoff, ResultThatIsNotUtf8EndsTheHost) {
  HostHome home;
  HostProcess host(home, home.install_host(false));
  // A lone 0xff byte is not valid UTF-8.
  InboxResponder responder(home, "{\"error\":\"\xff\",\"ok\":false}");
  host.send(R"({"type":"add_download","url":"https://example.test/a"})");
  EXPECT_EQ(host.read_frame(), R"({"error":"stream did not contain valid UTF-8","ok":false})");
  std::string rest;
  // Nothing follows the error frame on the output, and the exit code is still 0.
  EXPECT_EQ(host.finish(&rest), 0);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(host.stderr_text(), "");
}

}  // namespace
}  // namespace tvl::test
