/*
 * Drives the host through its stdin/stdout framing, where each message is a 4-byte little-endian
 * length followed by that many bytes of JSON. The tests cover clean end of input, fatal inputs
 * that must end with exactly one error frame, the largest accepted message, and non-object
 * messages that are answered without stopping the loop. Every run expects exit code 0 and nothing
 * on standard error.
 */
#include <gtest/gtest.h>

#include "native_host/host_process.hpp"

namespace tvl::test {
namespace {

const std::string PING = R"({"type":"ping"})";
const std::string PING_REPLY = R"({"host":"com.tovrel.tvl","ok":true,"version":"1.0.7"})";

TEST(HostFraming, EndOfInputEndsQuietly) {
  for (std::string input :
       {std::string(), std::string("\x05\x00", 2), frame(PING) + std::string("\x01\x00\x00", 3)}) {
    HostHome home;
    HostProcess host(home, built_host());
    host.write_raw(input);
    std::string rest;
    EXPECT_EQ(host.finish(&rest), 0);
    // Only the third input, the one longer than a length prefix, holds a whole message, so only it
    // gets the ping reply.
    std::string expected = input.size() > 4 ? frame(PING_REPLY) : std::string();
    EXPECT_EQ(rest, expected) << input.size();
    EXPECT_EQ(host.stderr_text(), "");
  }
}

// Each input ends the host with one last error reply after the replies to what came before it.
TEST(HostFraming, FatalInputGivesOneFinalErrorReply) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: the JSON reader's text, whatever it says
  };
  // One byte more than the 2,097,152-byte body that LargestMessageIsRead shows is accepted.
  std::string too_large("\x01\x00\x20\x00", 4);  // 2,097,153
  const std::vector<Case> cases = {
      {"zero length", frame(PING) + frame(""), ""},
      {"too large", too_large + frame(PING), "Native message too large"},
      {"cut short", frame(PING) + std::string("\x10\x00\x00\x00{\"type\"", 11),
       "failed to fill whole buffer"},
      {"invalid JSON", frame("{type:ping}"), ""},
      {"two values", frame(R"({"type":"ping"} {})"), ""},
      {"byte-order mark", frame("\xEF\xBB\xBF" + PING), ""},
      {"invalid UTF-8", frame("{\"type\":\"ping\",\"x\":\"\xC3\x28\"}"), ""},
      // Nesting this deep would be written out again recursively; it is refused instead.
      {"deep nesting",
       frame(R"({"type":"add_download","url":"http://x","a":)" + std::string(200000, '[') +
             std::string(200000, ']') + "}"),
       ""},
  };
  for (const auto& c : cases) {
    HostHome home;
    HostProcess host(home, home.install_host(false));
    host.write_raw(c.input);
    std::string rest;
    EXPECT_EQ(host.finish(&rest), 0) << c.name;
    // Only inputs that start with a whole ping expect its reply ahead of the error frame.
    std::string expected_prefix = c.input.starts_with(frame(PING)) ? frame(PING_REPLY) : std::string();
    ASSERT_TRUE(rest.starts_with(expected_prefix)) << c.name;
    rest.erase(0, expected_prefix.size());
    ASSERT_GE(rest.size(), 4u) << c.name;
    auto body = rest.substr(4);
    // Framing the body again must reproduce the remainder exactly, which proves that the length
    // prefix matches and that no bytes follow.
    ASSERT_EQ(frame(body), rest) << c.name << ": exactly one final frame";
    auto reply = json::parse(body);
    // The error reply holds just two keys, ok and error.
    ASSERT_EQ(reply.size(), 2u) << body;
    EXPECT_EQ(reply["ok"], false) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(reply["error"].get<std::string>().empty()) << c.name;
    } else {
      EXPECT_EQ(reply["error"], c.error) << c.name;
    }
    EXPECT_EQ(host.stderr_text(), "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(home.inbox())) << c.name;
  }
}

TEST(HostFraming, LargestMessageIsRead) {
  HostHome home;
  HostProcess host(home, built_host());
  // Pads the ping with spaces to exactly 2,097,152 bytes, which must still parse as the same ping.
  std::string body = PING + std::string(2'097'152 - PING.size(), ' ');
  host.send(body);
  EXPECT_EQ(host.read_frame(), PING_REPLY);
  EXPECT_EQ(host.finish(), 0);
}

TEST(HostFraming, NonObjectMessagesAreAnsweredAndTheLoopGoesOn) {
  HostHome home;
  HostProcess host(home, built_host());
  for (std::string body : {R"(["type","ping"])", "null", R"("ping")", "42"}) {
    host.send(body);
    EXPECT_EQ(host.read_frame(), R"({"error":"Unknown message type","ok":false})") << body;
  }
  host.send(PING);
  EXPECT_EQ(host.read_frame(), PING_REPLY);
  EXPECT_EQ(host.finish(), 0);
  // After the session the host has written a heartbeat file that names the extension id.
  auto heartbeat = json::parse(read_text(home.data_dir() / "extension-heartbeat.json"));
  EXPECT_EQ(heartbeat["extension_id"], "ockpebnjfmhadgliockpebnjfmhadgli");
}

}  // namespace
}  // namespace tvl::test
