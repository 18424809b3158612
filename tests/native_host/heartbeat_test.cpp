/*
 * Checks the reading and writing of heartbeat files without starting the host.
 * parse_heartbeats_file must accept only whole, valid per-browser files. record_heartbeats_in must
 * write the last-heartbeat file and merge into the per-browser file. The fixture points both at a
 * folder inside a fresh temporary directory that nothing creates beforehand.
 */
#include <gtest/gtest.h>

#include "bin/tvl-native-host/host.hpp"
#include "browser/handoff/heartbeats.hpp"
#include "native_host/host_process.hpp"
#include "support/temp_dir.hpp"

namespace tvl::native_host {
namespace {

TEST(ParseHeartbeatsV2, AcceptsOnlyWholeValidFiles) {
  // An entry is either an object with a non-negative integer timestamp_ms and string extension_id
  // and extension_version (extra keys allowed), or an array of exactly those three values. A
  // duplicate key inside an entry, a non-object top level, trailing text or empty input reject the
  // whole file. Every duplicate browser key is checked: one bad copy fails the file, two valid
  // copies pass.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true},
      {R"({"chrome":{"timestamp_ms":1,"extension_id":"a","extension_version":"1"}})", true},
      {R"({"edge":[5,"b","legacy"]})", true},
      {R"({"firefox":{"extension_version":"1","timestamp_ms":1,"extension_id":"a","other":[1]}})", true},
      {R"({"chrome":{"timestamp_ms":1,"extension_version":"1"}})", false},
      {R"({"chrome":{"timestamp_ms":1,"timestamp_ms":2,"extension_id":"a","extension_version":"1"}})", false},
      {R"({"chrome":{"timestamp_ms":-1,"extension_id":"a","extension_version":"1"}})", false},
      {R"({"chrome":{"timestamp_ms":1.5,"extension_id":"a","extension_version":"1"}})", false},
      {R"({"chrome":{"timestamp_ms":1,"extension_id":"a","extension_version":null}})", false},
      {R"({"chrome":[1,"a"]})", false},
      {R"({"chrome":[1,"a","b","c"]})", false},
      {R"({"chrome":1})", false},
      {R"({"chrome":[1,"a"],"chrome":[5,"a","b"]})", false},
      {R"({"chrome":[1,"a","b"],"chrome":[5,"a","b"]})", true},
      {R"([])", false},
      {R"({"chrome":[1,"a","b"]} {})", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(browser::parse_heartbeats_file(text).has_value(), ok) << text;

  auto map = browser::parse_heartbeats_file(R"({"edge":[5,"b","legacy"],"chrome":{"extension_id":"a","x":0,
    "extension_version":"2.0","timestamp_ms":7}})");
  ASSERT_TRUE(map);
  // Both forms parse to the same timestamp, id and version triple, and the extra key x is dropped.
  EXPECT_EQ(*map, (browser::BrowserHeartbeatMap{{"chrome", {7, "a", "2.0"}}, {"edge", {5, "b", "legacy"}}}));
}

class RecordHeartbeats : public ::testing::Test {
 protected:
  // Not created by the fixture, so the first test shows that the writer creates it.
  std::filesystem::path dir() const { return tmp_ / "Tovrel" / "TVL"; }
  std::string last() const { return test::read_text(dir() / HEARTBEAT_FILE_NAME); }
  std::string v2() const { return test::read_text(dir() / browser::HEARTBEATS_FILE_NAME); }

  test::TempDir tmp_;
};

TEST_F(RecordHeartbeats, WritesBothFilesAndCreatesTheFolder) {
  // With no extension version, the last-heartbeat file gets null while the per-browser entry gets
  // legacy.
  SenderInfo sender{"tvl-extension:edge:3", "edge", "abc", std::nullopt};
  record_heartbeats_in(dir(), sender, 1234);
  // The last heartbeat is pretty-printed with sorted keys; the per-browser entry keeps
  // timestamp_ms, extension_id, extension_version order.
  EXPECT_EQ(last(),
            "{\n  \"browser_id\": \"edge\",\n  \"extension_id\": \"abc\",\n  \"extension_version\": null,\n"
            "  \"source\": \"tvl-extension:edge:3\",\n  \"timestamp_ms\": 1234\n}");
  EXPECT_EQ(v2(),
            "{\n  \"edge\": {\n    \"timestamp_ms\": 1234,\n    \"extension_id\": \"abc\",\n"
            "    \"extension_version\": \"legacy\"\n  }\n}");
}

TEST_F(RecordHeartbeats, WithoutBrowserOnlyTheLastHeartbeatChanges) {
  // The array form is valid, so byte equality below proves the file was not rewritten.
  std::string before = R"({"chrome":[1,"a","b"]})";
  test::write_text(dir() / browser::HEARTBEATS_FILE_NAME, before);
  record_heartbeats_in(dir(),
                       SenderInfo{std::nullopt, std::nullopt, std::string(DEFAULT_EXTENSION_ID), "1.0"}, 9);
  EXPECT_EQ(v2(), before);
  EXPECT_NE(last().find("\"browser_id\": null"), std::string::npos);
  EXPECT_NE(last().find("\"extension_version\": \"1.0\""), std::string::npos);
}

TEST_F(RecordHeartbeats, KeepsOtherEntriesAndReplacesABadFile) {
  test::write_text(
      dir() / browser::HEARTBEATS_FILE_NAME,
      R"({"firefox":[1,"a","b"],"chrome":{"timestamp_ms":2,"extension_id":"c","extension_version":"d","x":1}})");
  // Existing valid entries survive the merge but are rewritten without their extra keys.
  record_heartbeats_in(dir(), SenderInfo{std::nullopt, "opera", "o", "9"}, 50);
  auto map = browser::parse_heartbeats_file(v2());
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (browser::BrowserHeartbeatMap{
                      {"chrome", {2, "c", "d"}}, {"firefox", {1, "a", "b"}}, {"opera", {50, "o", "9"}}}));
  EXPECT_EQ(v2().find("\"x\""), std::string::npos);

  // An entry missing extension_id makes the file invalid, so it is replaced by one holding only
  // the new entry.
  test::write_text(dir() / browser::HEARTBEATS_FILE_NAME,
                   R"({"chrome":{"timestamp_ms":2,"extension_version":"d"}})");
  record_heartbeats_in(dir(), SenderInfo{std::nullopt, "brave", "b", std::nullopt}, 60);
  EXPECT_EQ(*browser::parse_heartbeats_file(v2()),
            (browser::BrowserHeartbeatMap{{"brave", {60, "b", "legacy"}}}));
}

}  // namespace
}  // namespace tvl::native_host
