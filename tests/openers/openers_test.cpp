// Showing and opening downloads and links, with the shell program replaced by a recorder.
#include "app/openers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "db/download_store.hpp"
#include "platform/opener.hpp"
#include "recorded_args.hpp"
#include "settings/settings.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;

class OpenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path = dir / "tvl.sqlite3";
    ASSERT_TRUE(db::init_download_store(db_path));
    state =
        engine::make_app_state(db_path, nullptr, dir / "settings.json",
                               std::make_shared<settings::SharedSettings>(settings::default_app_settings()),
                               std::make_shared<RecordingApp>());
  }

  std::string add_download(const fs::path& save_path) {
    db::DownloadRecord r;
    r.id = new_uuid_v4();
    r.url = "https://files.example/a.bin";
    r.filename = save_path.filename().string();
    r.save_path = save_path.string();
    r.status = "completed";
    r.created_at = r.updated_at = now_rfc3339();
    EXPECT_TRUE(db::insert_download(db_path, r));
    return r.id;
  }

  std::vector<ArgList> records(std::size_t count) { return wait_for_records(records_file, count); }

  // Proves that an earlier refusal started nothing: after a start that surely happens, the
  // recorder has exactly the records expected so far plus that one.
  void expect_no_other_start(std::size_t earlier) {
    const std::string marker = "https://github.com/marker";
    ASSERT_TRUE(app::open_external_https_url(marker));
    const auto all = records(earlier + 1);
    ASSERT_EQ(all.size(), earlier + 1);
    EXPECT_EQ(all.back(), ArgList{marker});
  }

  TempDir dir;
  fs::path db_path;
  engine::AppState state;
  fs::path records_file = dir / "args.txt";
  ScopedEnvironment explorer{"TVL_EXPLORER_EXE", ARG_RECORDER};
  ScopedEnvironment args_file{"TVL_TEST_ARGS_FILE", records_file.string()};
};

TEST_F(OpenersTest, ShowInFolderSelectsTheFileOrOpensTheFolderWhenTheFileIsGone) {
  const fs::path file = dir / "files" / "report 1.pdf";
  write_text(file, "pdf");
  const std::string id = add_download(file);

  ASSERT_TRUE(app::show_in_folder(state, id));
  ASSERT_EQ(records(1), (std::vector<ArgList>{{"/select,", file.string()}}));

  fs::remove(file);
  ASSERT_TRUE(app::show_in_folder(state, id));
  const auto all = records(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], ArgList{file.parent_path().string()});
}

TEST_F(OpenersTest, OpenDownloadedFileHandsOverThePath) {
  const fs::path file = dir / "files" / "movie.mkv";
  write_text(file, "mkv");
  ASSERT_TRUE(app::open_downloaded_file(state, add_download(file)));
  EXPECT_EQ(records(1), (std::vector<ArgList>{{file.string()}}));
}

TEST_F(OpenersTest, MissingRowsFoldersAndFilesAreRefusedWithoutStartingAnything) {
  const fs::path in_gone_folder = dir / "gone" / "a.bin";
  const std::string folder_gone = add_download(in_gone_folder);
  const fs::path gone_file = dir / "present" / "b.bin";
  fs::create_directories(gone_file.parent_path());
  const std::string file_gone = add_download(gone_file);

  auto s = app::show_in_folder(state, folder_gone);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outer(), "download folder no longer exists: " + in_gone_folder.parent_path().string());

  s = app::open_downloaded_file(state, file_gone);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outer(), "downloaded file no longer exists at " + gone_file.string());

  for (auto* command : {&app::show_in_folder, &app::open_downloaded_file}) {
    s = (*command)(state, "6b0f8c1e-0000-4000-8000-000000000000");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().outer(), "download not found");
  }
  expect_no_other_start(0);
}

TEST_F(OpenersTest, ExternalLinksOpenOnlyOverHttpsToAllowedHosts) {
  struct Case {
    std::string link;
    std::optional<std::string> error;  // none: opened as given
  };
  const std::string website = TVL_WEBSITE_HOST;
  const std::string invalid = "invalid external URL";
  const std::string https_only = "only HTTPS links can be opened from TVL";
  const std::string not_allowed = "this external domain is not allowed";
  const std::vector<Case> cases = {
      {"https://github.com/tovrel/tvl", {}},
      {"https://" + website + "/software/tvl", {}},
      {"https://www." + website + "/", {}},
      {"https://www.github.com", {}},
      {"https://linkedin.com/company/tovrel", {}},
      {"https://www.linkedin.com/", {}},
      {"https://lb.linkedin.com/", {}},
      {"https://chromewebstore.google.com/detail/tvl", {}},
      {"https://microsoftedge.microsoft.com/addons/detail/tovrel-download-manager/"
       "hbcmkdfalgjnpoeihbcmkdfalgjnpoei",
       {}},
      // The scheme and host are read case-blind; the text handed over keeps its capitals.
      {"HTTPS://GitHub.COM/Tovrel?Tab=Repos#Top", {}},
      {"https://user:secret@github.com:8443/x", {}},
      // A browser reads a backslash as the end of the host, so this goes to github.com.
      {"https://github.com\\@elsewhere.example/", {}},

      {"", invalid},
      {"   ", invalid},
      {"github.com/tovrel", invalid},
      {"https://", invalid},
      {"https://user@/x", invalid},
      {"https://github.com:99999/", invalid},
      {"https://gith ub.com/", invalid},
      {"http://github.com/", https_only},
      {"javascript:alert(1)", https_only},
      {"file:///etc/passwd", https_only},
      {"mailto:someone@github.com", https_only},
      {"https://gist.github.com/", not_allowed},
      {"https://github.com.elsewhere.example/", not_allowed},
      {"https://github.com./", not_allowed},
      // Read by a browser, each of these goes to elsewhere.example, whatever follows.
      {"https://elsewhere.example\\@github.com/", not_allowed},
      {"https://elsewhere.example#@github.com/", not_allowed},
      {"https://elsewhere.example?@github.com/", not_allowed},
      {"https://github.com@elsewhere.example/", not_allowed},
      {"https://127.0.0.1/", not_allowed},
      {"https://[::1]/", not_allowed},
      {"https://chrome.google.com/webstore", not_allowed},
  };

  std::vector<ArgList> opened;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto s = app::open_external_https_url(c.link);
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().outer(), *c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().outer();
    opened.push_back({c.link});
    // One at a time, so the records come in the order of the table.
    ASSERT_EQ(records(opened.size()).size(), opened.size());
  }
  EXPECT_EQ(records(opened.size()), opened);
  expect_no_other_start(opened.size());
}

TEST_F(OpenersTest, LinksABrowserWouldRefuseKeepTheCheckThatRefusesThem) {
  const std::string invalid = "invalid external URL";
  const std::string https_only = "only HTTPS links can be opened from TVL";
  const std::string not_allowed = "this external domain is not allowed";
  const std::pair<std::string, std::string> cases[] = {
      // Other schemes are refused for the scheme, whatever follows it.
      {"foo://a b/", https_only},
      {"ws://a b/", invalid},
      // A host that cannot be on the list goes no further, whether a browser takes it or not.
      {"https://[1:2]/", not_allowed},
      {"https://[zz]/", invalid},
      {"https://b\xc3\xbc.1/", not_allowed},
      {"https://0x1000000000011z/", not_allowed},
  };
  for (const auto& [link, error] : cases) {
    auto s = app::open_external_https_url(link);
    ASSERT_FALSE(s) << link;
    EXPECT_EQ(s.error().outer(), error) << link;
  }
  expect_no_other_start(0);
}

TEST_F(OpenersTest, ExplorerOverrideMustBeAnAbsolutePathOfAProgram) {
  const std::string id = add_download(dir / "x.bin");
  {
    ScopedEnvironment relative("TVL_EXPLORER_EXE", "arg_recorder");
    auto s = app::open_external_https_url("https://github.com/");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().outer(), "TVL_EXPLORER_EXE is not an absolute path: arg_recorder");
  }
  {
    ScopedEnvironment missing("TVL_EXPLORER_EXE", (dir / "no-such-program").string());
    auto s = app::show_in_folder(state, id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().outer(), "No such file or directory");
  }
  expect_no_other_start(0);
}

// Without the override, xdg-open is looked for in the PATH's absolute folders only.
class XdgOpenTest : public OpenersTest {
 protected:
  void SetUp() override {
    OpenersTest::SetUp();
    fs::create_directories(bin);
    fs::create_symlink(ARG_RECORDER, bin / "xdg-open");
  }
  fs::path bin = dir / "bin";
  ScopedEnvironment no_override{"TVL_EXPLORER_EXE", std::nullopt};
};

TEST_F(XdgOpenTest, FoldersFilesAndLinksGoToXdgOpen) {
  ScopedEnvironment path("PATH", "/nonexistent:" + bin.string());
  const fs::path file = dir / "files" / "a.zip";
  write_text(file, "zip");
  const std::string id = add_download(file);

  ASSERT_TRUE(app::show_in_folder(state, id));
  ASSERT_EQ(records(1).size(), 1u);
  ASSERT_TRUE(app::open_downloaded_file(state, id));
  ASSERT_EQ(records(2).size(), 2u);
  ASSERT_TRUE(app::open_external_https_url("https://github.com/tovrel"));
  EXPECT_EQ(records(3), (std::vector<ArgList>{
                            {file.parent_path().string()}, {file.string()}, {"https://github.com/tovrel"}}));
}

TEST_F(XdgOpenTest, AnXdgOpenOfTheWorkingFolderIsNeverStarted) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(bin);
  ScopedEnvironment path("PATH", ":.:bin");
  auto s = app::open_external_https_url("https://github.com/");
  fs::current_path(old_cwd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outer(), "No such file or directory");
}

TEST(XdgOpenArguments, PathsNeverReadAsOptionsOrLinks) {
  using platform::ExplorerAction;
  struct Case {
    ExplorerAction action;
    std::string target;
    ArgList explorer;
    ArgList xdg;
  };
  const std::vector<Case> cases = {
      {ExplorerAction::select_file, "/d/a b.bin", {"/select,", "/d/a b.bin"}, {"/d"}},
      {ExplorerAction::select_file, "a.bin", {"/select,", "a.bin"}, {"./."}},
      {ExplorerAction::select_file, "-d/a.bin", {"/select,", "-d/a.bin"}, {"./-d"}},
      {ExplorerAction::open_path, "/d/a.bin", {"/d/a.bin"}, {"/d/a.bin"}},
      {ExplorerAction::open_path, "--help", {"--help"}, {"./--help"}},
      {ExplorerAction::open_path, "https:x.bin", {"https:x.bin"}, {"./https:x.bin"}},
      {ExplorerAction::open_link, "https://github.com/", {"https://github.com/"}, {"https://github.com/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(platform::explorer_arguments(c.action, c.target), c.explorer);
    EXPECT_EQ(platform::xdg_open_arguments(c.action, c.target), c.xdg);
  }
}

}  // namespace
}  // namespace tvl::test
