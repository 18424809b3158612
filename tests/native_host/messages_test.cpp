#include <gtest/gtest.h>

#include <thread>

#include "native_host/host_process.hpp"

namespace tvl::test {
namespace {

// Exact reply bytes: sorted keys and no spaces.
const std::string UNKNOWN = R"({"error":"Unknown message type","ok":false})";
const std::string URL_REFUSED = R"({"error":"Only HTTP/HTTPS URLs are allowed","ok":false})";

TEST(HostMessages, PingAndUnknownTypesWithoutSideEffects) {
  HostHome home;
  auto host_path = home.install_host(/*with_desktop_standin=*/true);
  HostProcess host(home, host_path);
  // ping ignores other fields, even an ftp URL. The type must be exactly the lowercase string
  // ping, so other case, a trailing space, a number or a different key all get the unknown reply.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"ping","extra":{"a":1},"url":"ftp://x"})",
       R"({"host":"com.tovrel.tvl","ok":true,"version":"1.0.7"})"},
      {R"({"type":"PING"})", UNKNOWN},
      {R"({"type":"ping "})", UNKNOWN},
      {R"({"type":5})", UNKNOWN},
      {R"({"kind":"ping"})", UNKNOWN},
      {R"({"type":"ping","type":"nope"})", UNKNOWN},  // the later key counts
  };
  for (const auto& [message, reply] : cases) {
    host.send(message);
    EXPECT_EQ(host.read_frame(), reply) << message;
  }
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(host.stderr_text(), "");
  // Nothing was handed over and the desktop application was never started.
  EXPECT_FALSE(std::filesystem::exists(home.inbox()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "standin-started"));
}

TEST(HostMessages, OpenAppReportsWhetherItStartedTheApplication) {
  {
    HostHome home;
    HostProcess host(home, home.install_host(false));
    host.send(R"({"type":"open_app","extra":true})");
    EXPECT_EQ(host.read_frame(), R"({"launched":false,"ok":true})");
    EXPECT_EQ(host.finish(), 0);
  }
  {
    HostHome home;
    HostProcess host(home, home.install_host(true));
    host.send(R"({"type":"open_app"})");
    EXPECT_EQ(host.read_frame(), R"({"launched":true,"ok":true})");
    // The output ends with the host although the application it started lives on.
    EXPECT_EQ(host.finish(), 0);
    EXPECT_TRUE(poll_until(std::chrono::seconds(10),
                           [&] { return std::filesystem::exists(home.data_dir() / "standin-started"); }));
  }
}

TEST(HostMessages, AddDownloadRefusesOtherSchemesBeforeWritingAnything) {
  HostHome home;
  HostProcess host(home, home.install_host(true));
  // A missing URL, an uppercase scheme, a single slash, a leading space and a non-string all get
  // the same refusal.
  for (std::string message :
       {R"({"type":"add_download"})", R"({"type":"add_download","url":"HTTP://x/a"})",
        R"({"type":"add_download","url":"https:/x/a"})", R"({"type":"add_download","url":"ftp://x"})",
        R"({"type":"add_download","url":" http://x"})", R"({"type":"add_download","url":5})"}) {
    host.send(message);
    EXPECT_EQ(host.read_frame(), URL_REFUSED) << message;
  }
  EXPECT_EQ(host.finish(), 0);
  // The refusal comes before the inbox is even created.
  EXPECT_FALSE(std::filesystem::exists(home.inbox()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "standin-started"));
}

TEST(HostHeartbeats, TwoExtensionsInTwoBrowsersAcrossHostProcesses) {
  HostHome home;
  {
    HostProcess host(home, built_host());
    // The browser comes from the source string here; with no extension_version the entry gets
    // legacy.
    host.send(R"({"type":"ping","source":"tvl-extension:chrome:1","extension_id":"ext-a"})");
    host.read_frame();
    EXPECT_EQ(host.finish(), 0);
  }
  {
    HostProcess host(home, built_host());
    // A browser_id of Edge is stored in lowercase, and the heartbeat is recorded even for an
    // unknown type.
    host.send(
        R"({"type":"no_such_type","browser_id":"Edge","extension_id":"ext-b","extension_version":"2.3.0"})");
    EXPECT_EQ(host.read_frame(), UNKNOWN);
    EXPECT_EQ(host.finish(), 0);
  }
  auto v2_text = read_text(home.data_dir() / "extension-heartbeats-v2.json");
  auto v2 = nlohmann::ordered_json::parse(v2_text);
  ASSERT_EQ(v2.size(), 2u) << v2_text;
  EXPECT_EQ(v2["chrome"]["extension_id"], "ext-a");
  EXPECT_EQ(v2["chrome"]["extension_version"], "legacy");
  EXPECT_EQ(v2["edge"]["extension_id"], "ext-b");
  EXPECT_EQ(v2["edge"]["extension_version"], "2.3.0");
  // ordered_json keeps the file's order, showing that timestamp_ms is written first in each entry.
  EXPECT_EQ(v2["edge"].begin().key(), "timestamp_ms");
  EXPECT_GE(v2["edge"]["timestamp_ms"].get<std::uint64_t>(),
            v2["chrome"]["timestamp_ms"].get<std::uint64_t>());

  // A message whose browser cannot be told leaves the per-browser file alone.
  {
    HostProcess host(home, built_host());
    // A non-string source and no browser_id leave no browser to file the heartbeat under.
    host.send(R"({"type":"ping","source":5,"extension_version":"9"})");
    host.read_frame();
    EXPECT_EQ(host.finish(), 0);
  }
  EXPECT_EQ(read_text(home.data_dir() / "extension-heartbeats-v2.json"), v2_text);
  auto last = nlohmann::ordered_json::parse(read_text(home.data_dir() / "extension-heartbeat.json"));
  // The last heartbeat still changes: browser and source are null and the default extension id is
  // used. The timestamp is copied from the file because it is not known beforehand.
  EXPECT_EQ(last, nlohmann::ordered_json::parse(
                      R"({"browser_id":null,"extension_id":"ockpebnjfmhadgliockpebnjfmhadgli",
    "extension_version":"9","source":null,"timestamp_ms":)" +
                      std::to_string(last["timestamp_ms"].get<std::uint64_t>()) + "}"));
}

}  // namespace
}  // namespace tvl::test
