/*
 * Tests the hand-off file layer: how request names map to stems, how strictly inbox requests are
 * parsed, and how results and requests are written. Writes go through write_file_whole, which the
 * tests show renames a finished temporary into place. A watcher therefore sees the final name
 * appear only once, and a failed write leaves no partial file. Requests are written pretty-printed
 * with sorted keys and must fit MAX_INBOX_REQUEST_BYTES. pretty_size must agree byte for byte with
 * dump_pretty, so the size check matches the file written.
 */
#include <gtest/gtest.h>

#include "browser/handoff/file_io.hpp"
#include "browser/handoff/handoff_files.hpp"
#include "native_host/host_process.hpp"
#include "support/temp_dir.hpp"

namespace tvl::browser {
namespace {

// Only a lower-case .json suffix with at least one character before it counts: "..json" gives stem
// "." and ".json" gives none.
TEST(HandoffFileStem, OnlyAnExactJsonExtension) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"abc.json", "abc"},
      {"a.b.json", "a.b"},
      {"..json", "."},
      {"abc.JSON", std::nullopt},
      {"abc.Json", std::nullopt},
      {"abc.txt", std::nullopt},
      {".json", std::nullopt},
      {"json", std::nullopt},
      {"abc.json.tmp", std::nullopt},
      {"abc.json.123-0.tmp", std::nullopt},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(handoff_file_stem(name), stem) << name;
}

TEST(ParseInboxMessage, ReadsEveryDeclaredKey) {
  auto m = parse_inbox_message(R"({"type":"add_download","url":"https://a/b","save_dir":"/d","connections":8,
    "filename":"f.zip","referrer":"https://a/","user_agent":"UA","cookie_header":"k=v","source":"s",
    "strict_download":true,"temp_path":"/t.part","content_type":"application/zip","source_url":"https://a/s",
    "browser_id":"edge","extra":{"nested":{"x":[1,2]}}})");
  ASSERT_TRUE(m) << m.error().full();
  // The expected message lists values up to source_url; browser_id and extra do not appear in it.
  NativeInboxMessage want{HandoffType::AddDownload,
                          "https://a/b",
                          "/d",
                          8,
                          "f.zip",
                          "https://a/",
                          "UA",
                          "k=v",
                          "s",
                          true,
                          "/t.part",
                          "application/zip",
                          "https://a/s"};
  EXPECT_EQ(*m, want);

  // Explicit nulls for optional keys read as absent, so the result equals a default message with
  // only the type set.
  auto bare = parse_inbox_message(R"({"type":"import_browser_file","connections":null,"url":null})");
  ASSERT_TRUE(bare);
  NativeInboxMessage bare_want;
  bare_want.type = HandoffType::ImportBrowserFile;
  EXPECT_EQ(*bare, bare_want);
}

TEST(ParseInboxMessage, RefusesBrokenRequestsWhole) {
  // Any failure gives the same HANDOFF_UNREADABLE_REQUEST text. connections must be a non-negative
  // JSON integer that fits 64 bits: 18446744073709551615 (2^64 - 1) passes, while one more is
  // refused, as are 2.5, 1e2 and strings. Surrounding whitespace is allowed. Trailing text, a
  // byte-order mark, an unknown type, a null strict_download and a repeated declared key are
  // refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"[]", false},
      {"{}", false},
      {R"({"type":"add_download"})", true},
      {" \t\r\n{\"type\":\"add_download\"}\n ", true},
      {R"({"type":"add_download"} x)", false},
      {"\xEF\xBB\xBF{\"type\":\"add_download\"}", false},
      {R"({"type":"delete_everything"})", false},
      {R"({"type":5})", false},
      {R"({"type":"add_download","connections":-1})", false},
      {R"({"type":"import_browser_file","connections":-1})", false},
      {R"({"type":"add_download","connections":2.5})", false},
      {R"({"type":"add_download","connections":"4"})", false},
      {R"({"type":"add_download","connections":1e2})", false},
      {R"({"type":"add_download","connections":18446744073709551616})", false},
      {R"({"type":"add_download","connections":18446744073709551615})", true},
      {R"({"type":"add_download","strict_download":null})", false},
      {R"({"type":"add_download","strict_download":"true"})", false},
      {R"({"type":"add_download","url":5})", false},
      {R"({"type":"add_download","url":"a","url":"b"})", false},
      {R"({"type":"add_download","type":"add_download"})", false},
      // Only the declared keys must be unique; anything else may carry any valid JSON.
      {R"({"type":"add_download","x":1,"x":2,"y":{"z":1,"z":2}})", true},
      {"{\"type\":\"add_download\",\"url\":\"\xff\"}", false},
  };
  for (const auto& [text, ok] : cases) {
    auto m = parse_inbox_message(text);
    EXPECT_EQ(m.has_value(), ok) << text;
    if (!m) {
      EXPECT_EQ(m.error().outer(), HANDOFF_UNREADABLE_REQUEST) << text;
    }
  }
  // An absent strict_download reads as false, and absent connections as none.
  auto defaults = parse_inbox_message(R"({"type":"add_download"})");
  EXPECT_FALSE(defaults->strict_download);
  EXPECT_EQ(defaults->connections, std::nullopt);
}

TEST(ReadInboxMessage, MissingFileIsUnreadable) {
  test::TempDir tmp;
  auto m = read_inbox_message(tmp / "gone.json");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().outer(), HANDOFF_UNREADABLE_REQUEST);
}

TEST(WriteHandoffResult, ThreeShapesWithKeysInByteOrder) {
  test::TempDir tmp;
  // Keys are sorted by bytes and indented by two spaces. total_size is written as null when
  // unknown, and fallback_to_browser appears only for create_failure.
  const std::vector<std::pair<HandoffResult, std::string>> cases = {
      {HandoffResult::success("id-1", "a.zip", 42),
       "{\n  \"download_id\": \"id-1\",\n  \"filename\": \"a.zip\",\n  \"ok\": true,\n  \"total_size\": "
       "42\n}"},
      {HandoffResult::success("id-2", "b", std::nullopt),
       "{\n  \"download_id\": \"id-2\",\n  \"filename\": \"b\",\n  \"ok\": true,\n  \"total_size\": null\n}"},
      {HandoffResult::create_failure("server refused", true),
       "{\n  \"error\": \"server refused\",\n  \"fallback_to_browser\": true,\n  \"ok\": false\n}"},
      {HandoffResult::failure(std::string(HANDOFF_MISSING_URL)),
       "{\n  \"error\": \"Browser handoff did not contain a URL\",\n  \"ok\": false\n}"},
  };
  for (const auto& [result, text] : cases) {
    // Every case writes the same stem, so each result replaces the one before it.
    ASSERT_TRUE(write_handoff_result(tmp.path(), "a.b", result));
    EXPECT_EQ(test::read_text(tmp / "a.b.json"), text);
  }
  // Only the final name is left behind.
  EXPECT_EQ(test::folder_names(tmp.path()), std::vector<std::string>{"a.b.json"});
}

TEST(WriteInboxRequest, SortsKeysAtEveryLevel) {
  test::TempDir tmp;
  // Keys are sorted in nested objects and in objects inside arrays, while the order of array
  // elements is kept.
  auto request =
      nlohmann::json::parse(R"({"url":"http://x","type":"add_download","b":{"z":1,"a":[{"y":2,"c":3}]}})");
  ASSERT_TRUE(write_inbox_request(tmp.path(), "s", request));
  EXPECT_EQ(test::read_text(tmp / "s.json"),
            "{\n  \"b\": {\n    \"a\": [\n      {\n        \"c\": 3,\n        \"y\": 2\n      }\n    ],\n"
            "    \"z\": 1\n  },\n  \"type\": \"add_download\",\n  \"url\": \"http://x\"\n}");
}

TEST(WriteInboxRequest, MeasuresThePrettyTextAndRefusesWhatTheReceiverWouldNotRead) {
  // The shapes cover empty containers, deep nesting, escapes and exponents; for each, the counted
  // size must equal the length of the dumped text.
  const char* shapes[] = {
      "null",
      "{}",
      "[]",
      R"({"a":{}})",
      R"({"a":[[]],"b":[{}]})",
      R"([1,[2,[3,{"k":"v"}]],"x"])",
      R"({"u":"\u0001\"\\é","n":-1.5e300,"t":true,"nested":{"z":[null,false,{"q":[0]}]}})",
  };
  for (const char* text : shapes) {
    const auto value = nlohmann::json::parse(text);
    EXPECT_EQ(pretty_size(value, MAX_INBOX_REQUEST_BYTES), dump_pretty(value).size()) << text;
  }

  // Just under and just over the receiver's limit once pretty-printed.
  test::TempDir tmp;
  const auto request = [](std::size_t pad) {
    return nlohmann::json{{"type", "add_download"}, {"url", "http://x"}, {"pad", std::string(pad, 'p')}};
  };
  // overhead is the pretty text with an empty pad. Each 'p' adds one byte, so a pad of
  // MAX_INBOX_REQUEST_BYTES - overhead gives a file of exactly the limit.
  const std::size_t overhead = dump_pretty(request(0)).size();
  ASSERT_TRUE(write_inbox_request(tmp.path(), "fits", request(MAX_INBOX_REQUEST_BYTES - overhead)));
  EXPECT_EQ(std::filesystem::file_size(tmp / "fits.json"), MAX_INBOX_REQUEST_BYTES);
  EXPECT_TRUE(read_inbox_message(tmp / "fits.json")) << "the receiver reads what the host writes";
  // One byte over the limit is refused and leaves no file behind, so only fits.json remains.
  const auto over = write_inbox_request(tmp.path(), "over", request(MAX_INBOX_REQUEST_BYTES - overhead + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().outer(), HANDOFF_REQUEST_TOO_LARGE);
  EXPECT_EQ(test::folder_names(tmp.path()), std::vector<std::string>{"fits.json"});
}

TEST(WriteHandoffResult, TheResultAppearsOnlyWhole) {
  test::TempDir tmp;
  // The watch records directory events while the result is written.
  test::FolderWatch watch(tmp.path());
  ASSERT_TRUE(write_handoff_result(tmp.path(), "abc", HandoffResult::failure("x")));
  // Never created, written or closed under its final name: it is renamed there complete.
  EXPECT_EQ(watch.json_events(), std::vector<std::string>{"moved_to abc.json"});
}

TEST(WriteFileWhole, ReplacesOrLeavesTheOldFile) {
  test::TempDir tmp;
  test::write_text(tmp / "r.json", "old");
  ASSERT_TRUE(write_file_whole(tmp / "r.json", "new content"));
  EXPECT_EQ(test::read_text(tmp / "r.json"), "new content");

  // A rename that cannot take place leaves neither a partial file nor the temporary behind.
  std::filesystem::create_directories(tmp / "busy.json" / "inside");
  auto r = write_file_whole(tmp / "busy.json", "x");
  EXPECT_FALSE(r);
  EXPECT_EQ(test::folder_names(tmp.path()), (std::vector<std::string>{"busy.json", "r.json"}));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "busy.json" / "inside"));

  auto missing = write_file_whole(tmp / "no-such-dir" / "r.json", "x");
  ASSERT_FALSE(missing);
  // A missing parent folder fails with the ENOENT system message as the outer text.
  EXPECT_EQ(missing.error().outer(), errno_message(ENOENT));
}

}  // namespace
}  // namespace tvl::browser
