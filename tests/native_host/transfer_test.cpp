#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "native_host/host_process.hpp"
#include "support/content.hpp"

namespace tvl::test {
namespace {

std::string base64(std::string_view data) {
  std::string text(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

json begin(const std::string& id, json extra = json::object()) {
  extra["type"] = "blob_begin";
  extra["transfer_id"] = id;
  return extra;
}
json chunk(const std::string& id, const json& data) {
  return {{"type", "blob_chunk"}, {"transfer_id", id}, {"data_base64", data}};
}
json end(const std::string& id, const json& source = nullptr) {
  json m = {{"type", "blob_end"}, {"transfer_id", id}};
  if (!source.is_null()) m["source"] = source;
  return m;
}

using namespace std::chrono_literals;

const std::string ID = "transfer-0001";

TEST(HostTransfer, ChunksAreAssembledAndHandedOverForImport) {
  HostHome home;
  HostProcess host(home, home.install_host(true));
  // 675,000 bytes encode to exactly the largest chunk of 900,000 characters.
  std::string data = content_range(7, 0, 675'000 + 100'001);
  host.send(begin(ID, {{"filename", "report.pdf"},
                       {"content_type", "application/pdf"},
                       {"size", data.size()},
                       {"source_url", "blob:https://site.test/1"},
                       {"referrer", 5}}));
  EXPECT_EQ(host.read_reply(), (json{{"ok", true}, {"transfer_id", ID}}));
  EXPECT_EQ(read_text(home.transfers() / (ID + ".json")),
            "{\n  \"content_type\": \"application/pdf\",\n  \"expected_size\": 775001,\n  \"filename\": "
            "\"report.pdf\",\n  \"referrer\": null,\n  \"source_url\": \"blob:https://site.test/1\"\n}");
  for (auto [offset, len] :
       {std::pair<std::size_t, std::size_t>{0, 675'000}, {675'000, 1}, {675'001, 100'000}}) {
    auto text = base64(std::string_view(data).substr(offset, len));
    host.send(chunk(ID, text));
    EXPECT_EQ(host.read_reply(), (json{{"ok", true}, {"received", len}})) << offset;
  }
  host.send(chunk(ID, ""));
  EXPECT_EQ(host.read_reply(), (json{{"ok", true}, {"received", 0}}));
  host.send(end(ID, "tvl-extension:chrome:1"));
  auto reply = host.read_reply();
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["launched"], true);
  EXPECT_EQ(reply["total_size"], data.size());
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(host.stderr_text(), "");

  const auto part = home.transfers() / (ID + ".part");
  EXPECT_EQ(sha256_hex(read_text(part)), sha256_hex(data));
  EXPECT_FALSE(std::filesystem::exists(home.transfers() / (ID + ".json")));
  auto requests = folder_names(home.data_dir() / "standin-requests");
  ASSERT_EQ(requests.size(), 1u);
  auto request = nlohmann::ordered_json::parse(read_text(home.data_dir() / "standin-requests" / requests[0]));
  EXPECT_EQ(request,
            nlohmann::ordered_json::parse(R"({"content_type":"application/pdf","filename":"report.pdf",
    "referrer":null,"source":"tvl-extension:chrome:1","source_url":"blob:https://site.test/1","temp_path":)" +
                                          json(part.string()).dump() + R"(,"type":"import_browser_file"})"));
  EXPECT_TRUE(std::filesystem::path(request["temp_path"].get<std::string>()).is_absolute());
}

TEST(HostTransfer, ChunksLandInArrivalOrderAndBeginStartsAgain) {
  HostHome home;
  HostProcess host(home, home.install_host(false));
  const auto part = home.transfers() / (ID + ".part");
  host.send(begin(ID));
  host.read_reply();
  // The host keeps no order of its own: chunks are appended as they come, repeats included.
  for (std::string piece : {"second-", "first-", "first-"}) {
    host.send(chunk(ID, base64(piece)));
    host.read_reply();
  }
  EXPECT_EQ(read_text(part), "second-first-first-");
  for (json data : {json(nullptr), json(12), json("")}) {
    host.send(data.is_null() ? json{{"type", "blob_chunk"}, {"transfer_id", ID}} : chunk(ID, data));
    EXPECT_EQ(host.read_reply(), (json{{"ok", true}, {"received", 0}}));
  }
  EXPECT_EQ(read_text(part), "second-first-first-");

  host.send(begin(ID, {{"size", 3}}));
  host.read_reply();
  EXPECT_EQ(read_text(part), "");
  EXPECT_EQ(host.finish(), 0);
}

TEST(HostTransfer, SizeIsCheckedOnlyWhenGivenAsAnUnsignedInteger) {
  for (json size : {json(-1), json(10.0), json("10"), json(nullptr), json::parse("1e1")}) {
    HostHome home;
    HostProcess host(home, home.install_host(false));
    InboxResponder responder(home, R"({"ok":true})");
    json extra = json::object();
    if (!size.is_null()) extra["size"] = size;
    host.send(begin(ID, extra));
    host.read_reply();
    EXPECT_NE(read_text(home.transfers() / (ID + ".json")).find("\"expected_size\": null"), std::string::npos)
        << size;
    host.send(chunk(ID, "QUJD"));
    EXPECT_EQ(host.read_reply(), (json{{"ok", true}, {"received", 3}}));
    host.send(end(ID));
    EXPECT_EQ(host.read_reply(), (json{{"launched", false}, {"ok", true}})) << size;
    responder.join();
    EXPECT_NE(responder.request_text().find("\"source\": null"), std::string::npos);
    // Handed over, not yet taken: a late chunk is still appended.
    host.send(chunk(ID, "REVG"));
    EXPECT_EQ(host.read_reply(), (json{{"ok", true}, {"received", 3}}));
    EXPECT_EQ(read_text(home.transfers() / (ID + ".part")), "ABCDEF");
    EXPECT_EQ(host.finish(), 0);
  }
}

// Each sequence ends the host with the final error reply; the earlier messages succeed.
TEST(HostTransfer, FailuresEndTheHostWithTheirText) {
  struct Case {
    std::string name;
    std::vector<json> messages;
    std::string error;
  };
  const std::string enoent = "No such file or directory";
  const std::vector<Case> cases = {
      {"id of 7", {begin("abcdefg")}, "invalid browser transfer id"},
      {"id of 81", {begin(std::string(81, 'a'))}, "invalid browser transfer id"},
      {"id with a dot", {begin("abcd.efgh")}, "invalid browser transfer id"},
      {"id with a space", {begin("abcd efgh")}, "invalid browser transfer id"},
      {"id with an accent",
       {begin("abcd\xc3\xa9"
              "fgh")},
       "invalid browser transfer id"},
      {"id leading out", {begin("../../../../tmp/evil")}, "invalid browser transfer id"},
      {"id absent", {json{{"type", "blob_begin"}}}, "invalid browser transfer id"},
      {"id not text",
       {json{{"type", "blob_chunk"}, {"transfer_id", 12345678}}},
       "invalid browser transfer id"},
      {"end with bad id", {end("a/b/c/d/e")}, "invalid browser transfer id"},
      {"chunk too large",
       {begin(ID), chunk(ID, std::string(900'001, 'A'))},
       "browser transfer chunk is too large"},
      {"no padding", {begin(ID), chunk(ID, "QUI")}, "invalid browser transfer chunk: Invalid padding"},
      {"line break",
       {begin(ID), chunk(ID, "QUJD\n")},
       "invalid browser transfer chunk: Invalid symbol 10, offset 4."},
      {"chunk not begun", {chunk(ID, "QUJD")}, enoent},
      {"empty chunk not begun", {chunk(ID, "")}, enoent},
      {"end not begun", {end(ID)}, "browser transfer was not started"},
      {"size mismatch",
       {begin(ID, {{"size", 10}}), chunk(ID, base64("123456789")), end(ID)},
       "browser transfer size mismatch: expected 10 bytes, received 9"},
      {"duplicate chunk",
       {begin(ID, {{"size", 3}}), chunk(ID, "QUJD"), chunk(ID, "QUJD"), end(ID)},
       "browser transfer size mismatch: expected 3 bytes, received 6"},
  };
  for (const auto& c : cases) {
    HostHome home;
    HostProcess host(home, home.install_host(false));
    for (std::size_t i = 0; i + 1 < c.messages.size(); ++i) {
      host.send(c.messages[i]);
      EXPECT_EQ(host.read_reply()["ok"], true) << c.name;
    }
    host.send(c.messages.back());
    EXPECT_EQ(host.read_reply(), (json{{"error", c.error}, {"ok", false}})) << c.name;
    std::string rest;
    EXPECT_EQ(host.finish(&rest), 0) << c.name;
    EXPECT_EQ(rest, "") << c.name;
    EXPECT_EQ(host.stderr_text(), "") << c.name;
    // No file was made anywhere but in the transfer folder.
    for (const auto& name : folder_names(home.data_dir())) {
      EXPECT_TRUE(name == "browser-transfers" || name.starts_with("extension-heartbeat"))
          << c.name << ": " << name;
    }
    EXPECT_FALSE(std::filesystem::exists(home.root() / "tmp")) << c.name;
  }
}

TEST(HostTransfer, ATransferStopsAtFourGiB) {
  constexpr std::uint64_t cap = std::uint64_t{4} << 30;
  const json too_large = {{"error", "browser transfer is larger than 4 GiB"}, {"ok", false}};
  {
    HostHome home;
    HostProcess host(home, home.install_host(false));
    host.send(begin(ID, {{"size", cap + 1}}));
    EXPECT_EQ(host.read_reply(), too_large);
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(folder_names(home.transfers()), std::vector<std::string>{});
  }
  HostHome home;
  HostProcess host(home, home.install_host(false));
  host.send(begin(ID, {{"size", cap}}));
  EXPECT_EQ(host.read_reply()["ok"], true);
  // A sparse file stands in for the bytes of a transfer that has come nearly all the way.
  std::filesystem::resize_file(home.transfers() / (ID + ".part"), cap - 2);
  host.send(chunk(ID, base64("ab")));
  EXPECT_EQ(host.read_reply(), (json{{"ok", true}, {"received", 2}}));
  host.send(chunk(ID, base64("c")));
  EXPECT_EQ(host.read_reply(), too_large);
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(folder_names(home.transfers()), std::vector<std::string>{})
      << "a transfer that cannot end is kept";
}

TEST(HostTransfer, TransfersUntouchedForADayAreRemovedWhenTheHostStarts) {
  HostHome home;
  for (const auto& [name, age] :
       {std::pair{"abandoned-1.part", 25h}, {"abandoned-1.json", 25h}, {"recent-2.part", 1h}}) {
    write_text(home.transfers() / name, "bytes");
    ASSERT_TRUE(set_file_age(home.transfers() / name, age));
  }
  HostProcess host(home, home.install_host(false));
  host.send(R"({"type":"ping"})");
  EXPECT_EQ(host.read_reply()["ok"], true);
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(folder_names(home.transfers()), std::vector<std::string>{"recent-2.part"});
}

TEST(HostTransfer, LargestChunkIsAccepted) {
  HostHome home;
  HostProcess host(home, home.install_host(false));
  host.send(begin(ID));
  host.read_reply();
  host.send(chunk(ID, std::string(900'000, 'A')));
  EXPECT_EQ(host.read_reply(), (json{{"ok", true}, {"received", 675'000}}));
  EXPECT_EQ(std::filesystem::file_size(home.transfers() / (ID + ".part")), 675'000u);
  EXPECT_EQ(host.finish(), 0);
}

TEST(HostTransfer, ChunkAfterTheApplicationTookThePartFileEndsTheHost) {
  HostHome home;
  HostProcess host(home, home.install_host(false));
  InboxResponder responder(home, R"({"ok":true})");
  host.send(begin(ID));
  host.read_reply();
  host.send(end(ID));
  host.read_reply();
  std::filesystem::remove(home.transfers() / (ID + ".part"));
  host.send(chunk(ID, "QUJD"));
  EXPECT_EQ(host.read_reply(), (json{{"error", "No such file or directory"}, {"ok", false}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST(HostTransfer, LinksInTheHandOffFoldersAreNeverFollowed) {
  namespace fs = std::filesystem;
  const json download = {{"type", "add_download"}, {"url", "https://example.test/f.zip"}};
  struct Case {
    std::string name;
    std::string link;            // below the data directory, pointing at the user's folder or file
    bool to_file;                // the link points at the user's file rather than the folder
    std::vector<json> messages;  // all but the last answered ok
    std::string error;           // the end of the last reply's error
  };
  const std::vector<Case> cases = {
      {"transfer folder",
       "browser-transfers",
       false,
       {begin(ID)},
       "browser-transfers is a link, not a folder"},
      {"part file",
       "browser-transfers/" + ID + ".part",
       true,
       {begin(ID), chunk(ID, "QUJD")},
       "Too many levels of symbolic links"},
      {"inbox", "inbox", false, {download}, "inbox is a link, not a folder"},
      {"results", "inbox-results", false, {download}, "inbox-results is a link, not a folder"},
  };
  for (const auto& c : cases) {
    HostHome home;
    const fs::path documents = home.home() / "Documents";
    write_text(documents / "tax.part", "tax");
    HostProcess host(home, home.install_host(false));
    for (std::size_t i = 0; i + 1 < c.messages.size(); ++i) {
      host.send(c.messages[i]);
      EXPECT_EQ(host.read_reply()["ok"], true) << c.name;
    }
    // Planted after the folders exist, as another program of the user could.
    fs::create_directories(home.data_dir());
    fs::remove_all(home.data_dir() / c.link);
    fs::create_symlink(c.to_file ? documents / "tax.part" : documents, home.data_dir() / c.link);
    host.send(c.messages.back());
    const json reply = host.read_reply();
    EXPECT_EQ(reply["ok"], false) << c.name;
    EXPECT_TRUE(reply["error"].is_string() && reply["error"].get<std::string>().ends_with(c.error))
        << c.name << ": " << reply;
    EXPECT_EQ(host.finish(), 0) << c.name;
    // The user's folder holds what it held, and the file is unchanged.
    EXPECT_EQ(folder_names(documents), std::vector<std::string>{"tax.part"}) << c.name;
    EXPECT_EQ(read_text(documents / "tax.part"), "tax") << c.name;
  }
}

}  // namespace
}  // namespace tvl::test
