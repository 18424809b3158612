// The data folder holds the browser's cookies for a hand-off: after real use under a permissive
// umask, nothing in it is open to other users, while the user's downloads keep the umask's mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app_browser/browser_session.hpp"
#include "support/content.hpp"
#include "support/http_server.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DataFolderModes, EverythingInTheDataFolderIsTheUsersAloneAfterADownloadAndAHandOff) {
  // The application and the host inherit it.
  UmaskScope umask(022);
  AppHome home;
  // A data folder left open by an earlier version, with a subfolder.
  fs::create_directories(home.data_dir() / "inbox");
  fs::permissions(home.data_dir(), fs::perms(0755));
  fs::permissions(home.data_dir() / "inbox", fs::perms(0755));

  HttpTestServer server;
  Route route;
  route.size = 2 * 1024 * 1024 + 5;
  route.content_type = "application/zip";
  server.route("/files/archive.zip", route);

  AppProcess app(home);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const fs::path root = home.downloads() / "TovDownloadManager";

  NativeHost host(home, lone_host(home));
  host.send({{"type", "add_download"},
             {"url", server.url("/files/archive.zip")},
             {"filename", "archive.zip"},
             {"cookie_header", "session=secret"},
             {"browser_id", "chrome"},
             {"extension_id", "ockpebnjfmhadgliockpebnjfmhadgli"},
             {"extension_version", "1.0.0"}});
  Json reply = host.reply();
  ASSERT_EQ(reply["ok"], true) << reply;
  const std::string id = reply["download_id"];
  const auto status = [&] {
    for (const auto& r : app.invoke("list_downloads").second)
      if (r["id"] == id) return r["status"];
    return Json();
  };
  ASSERT_TRUE(poll_until(60s, [&] { return status() == "completed"; })) << status();

  // A browser file: one imported, and one transfer left open with its part and description.
  const std::string data = content_range(3, 0, 1000);
  for (const std::string transfer : {"modes-imported", "modes-left-open"}) {
    host.send({{"type", "blob_begin"}, {"transfer_id", transfer}, {"filename", "chart.png"}, {"size", 1000}});
    ASSERT_EQ(host.reply()["ok"], true);
    host.send({{"type", "blob_chunk"}, {"transfer_id", transfer}, {"data_base64", base64(data)}});
    ASSERT_EQ(host.reply()["ok"], true);
  }
  host.send({{"type", "blob_end"}, {"transfer_id", "modes-imported"}});
  ASSERT_EQ(host.reply()["ok"], true);
  EXPECT_EQ(host.finish(), 0);

  std::size_t files = 0;
  std::string listing;
  for (auto it = fs::recursive_directory_iterator(home.data_dir()); it != fs::recursive_directory_iterator();
       ++it) {
    const mode_t mode = mode_of(it->path());
    char line[32];
    std::snprintf(line, sizeof line, "%04o ", static_cast<unsigned>(mode & 07777));
    listing += line + fs::relative(it->path(), home.data_dir()).string() + "\n";
    if (S_ISDIR(mode)) {
      EXPECT_EQ(mode & 07777, 0700u) << it->path();
    } else {
      EXPECT_TRUE(S_ISREG(mode)) << it->path();
      EXPECT_EQ(mode & 07777, 0600u) << it->path();
      ++files;
    }
  }
  EXPECT_EQ(mode_of(home.data_dir()) & 07777, 0700u);
  // The store, settings, registry, manifest, heartbeats and the open transfer are all there.
  for (const char* name :
       {"tvl.sqlite3", "settings.json", "registry.json", "com.tovrel.tvl.json", "extension-heartbeat.json",
        "extension-heartbeats-v2.json", "browser-transfers/modes-left-open.part",
        "browser-transfers/modes-left-open.json"})
    EXPECT_TRUE(fs::exists(home.data_dir() / name)) << name << "\n" << listing;
  EXPECT_GE(files, 8u);
  std::printf("data folder after a download and a hand-off under umask 022:\n%s", listing.c_str());

  // What leaves for the user's own folders is the user's: the umask decides.
  EXPECT_EQ(mode_of(root / "Compressed" / "archive.zip") & 07777, 0644u);
  EXPECT_EQ(mode_of(root / "Images" / "chart.png") & 07777, 0644u);
  expect_no_sanitizer_report(app.stderr_text());
}

}  // namespace
}  // namespace tvl::test
