#include <gtest/gtest.h>

#include "native_host/host_process.hpp"

namespace tvl::test {
namespace {

// Both kinds wait out the real 35 seconds side by side.
TEST(HostHandoffTimeout, RequestIsWithdrawnAndTheExtensionTold) {
  HostHome download_home;
  HostHome import_home;
  HostProcess download(download_home, download_home.install_host(false));
  HostProcess import(import_home, import_home.install_host(false));
  const std::string id = "late-transfer";

  download.send(R"({"type":"add_download","url":"https://example.test/a"})");
  import.send(json{{"type", "blob_begin"}, { "transfer_id", id }}.dump());
  EXPECT_EQ(import.read_reply()["ok"], true);
  import.send(json{{"type", "blob_chunk"}, {"transfer_id", id}, { "data_base64", "QUJD" }}.dump());
  EXPECT_EQ(import.read_reply()["ok"], true);
  import.send(json{{"type", "blob_end"}, { "transfer_id", id }}.dump());

  EXPECT_EQ(
      download.read_frame(std::chrono::seconds(90)),
      R"({"error":"TVL did not confirm the download within 35 seconds. The browser download was left untouched.",)"
      R"("launched":false,"ok":false})");
  EXPECT_EQ(import.read_frame(std::chrono::seconds(90)),
            R"({"error":"TVL did not confirm the browser-generated file within 35 seconds","ok":false})");
  for (auto* home : {&download_home, &import_home}) {
    EXPECT_EQ(folder_names(home->inbox()), std::vector<std::string>{});
    EXPECT_EQ(folder_names(home->results()), std::vector<std::string>{});
  }
  EXPECT_EQ(folder_names(import_home.transfers()), std::vector<std::string>{id + ".part"});
  EXPECT_EQ(read_text(import_home.transfers() / (id + ".part")), "ABC");
  EXPECT_EQ(download.finish(), 0);
  EXPECT_EQ(import.finish(), 0);
}

}  // namespace
}  // namespace tvl::test
