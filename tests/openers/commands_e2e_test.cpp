// The moving and opening commands of the real program, through the bridge shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_process.hpp"
#include "common/time.hpp"
#include "db/download_store.hpp"
#include "recorded_args.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// A stored row for the file at `save_path`, as a finished or stopped download of it would leave.
db::DownloadRecord download_row(std::string id, const fs::path& save_path, std::string category,
                                std::string status, std::uint64_t total_size) {
  db::DownloadRecord r;
  r.id = std::move(id);
  r.url = "https://files.example/" + save_path.filename().string();
  r.filename = save_path.filename().string();
  r.save_path = save_path.string();
  r.category = std::move(category);
  r.status = std::move(status);
  r.total_size = total_size;
  r.created_at = r.updated_at = now_rfc3339();
  return r;
}

TEST(OpenAndMoveCommands, AnswerThroughTheBridge) {
  AppHome home;
  const fs::path records_file = home.root() / "args.txt";
  const fs::path file = home.root() / "files" / "notes.txt";
  fs::create_directories(file.parent_path());
  write_text(file, "some notes");

  fs::create_directories(home.data_dir());
  ASSERT_TRUE(db::init_download_store(home.db_path()));
  db::DownloadRecord r =
      download_row("0d6a3b52-5b1e-4c3e-9a57-6f1f3c2b9e11", file, "Documents", "completed", 10);
  r.downloaded = 10;
  ASSERT_TRUE(db::insert_download(home.db_path(), r));

  AppProcess app(home, {},
                 {{"TVL_EXPLORER_EXE", ARG_RECORDER},
                  {"TVL_TEST_ARGS_FILE", records_file.string()},
                  {"TVL_REG_EXE", (fs::path(TVL_BIN_DIR) / "tvl-reg").string()}});
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  EXPECT_EQ(app.invoke("show_in_folder", {{"id", r.id}}), std::make_pair(200, Json(nullptr)));
  EXPECT_EQ(wait_for_records(records_file, 1), (std::vector<ArgList>{{"/select,", file.string()}}));

  EXPECT_EQ(app.invoke("open_external_url", {{"url", "http://github.com/"}}),
            std::make_pair(400, Json{{"error", "only HTTPS links can be opened from TVL"}}));
  EXPECT_EQ(app.invoke("open_external_url", {{"url", "https://github.com/"}}),
            std::make_pair(200, Json(nullptr)));
  EXPECT_EQ(wait_for_records(records_file, 2).back(), ArgList{"https://github.com/"});

  const fs::path elsewhere = home.root() / "elsewhere";
  auto [status, moved] =
      app.invoke("move_download", {{"id", r.id}, {"saveDir", " " + elsewhere.string() + " "}});
  ASSERT_EQ(status, 200) << moved;
  EXPECT_EQ(moved["save_path"], (elsewhere / "notes.txt").string());
  EXPECT_EQ(moved["status"], "completed");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_text(elsewhere / "notes.txt"), "some notes");

  EXPECT_EQ(app.invoke("move_download", {{"id", r.id}, {"saveDir", "  "}}),
            std::make_pair(400, Json{{"error", "choose a destination folder"}}));

  EXPECT_EQ(app.invoke("open_downloaded_file", {{"id", r.id}}), std::make_pair(200, Json(nullptr)));
  EXPECT_EQ(wait_for_records(records_file, 3).back(), ArgList{(elsewhere / "notes.txt").string()});

  const std::string err = app.stderr_text();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

TEST(OpenAndMoveCommands, ControlCharactersAndFoldersOutsideTheRulesAreRefusedBeforeAnyWork) {
  AppHome home;
  const fs::path records_file = home.root() / "args.txt";
  fs::create_directories(home.data_dir());
  ASSERT_TRUE(db::init_download_store(home.db_path()));
  const db::DownloadRecord r = download_row("6a0f2c1e-8d4b-4f7a-b1c3-2e9d5f6a7b80",
                                            home.downloads() / "big.iso", "Compressed", "paused", 100);
  ASSERT_TRUE(db::insert_download(home.db_path(), r));

  AppProcess app(home, {},
                 {{"TVL_EXPLORER_EXE", ARG_RECORDER}, {"TVL_TEST_ARGS_FILE", records_file.string()}});
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const std::string settings_before = read_text(home.settings_path());
  const std::string data = home.data_dir().string();
  const std::string outside = (home.root() / "outside").string();
  const std::string nul(1, '\0');
  struct Case {
    std::string command;
    Json args;
    std::string error;  // the start of the answer
  } cases[] = {
      {"add_download", {{"url", "https://files.example/a" + nul + "b.zip"}}, "invalid URL"},
      {"add_download", {{"url", "https://files.example/a.zip\n"}}, "invalid URL"},
      {"add_download",
       {{"url", "https://files.example/a.zip"}, {"saveDir", "rel/folder"}},
       "save folder must be an absolute path: rel/folder"},
      {"add_download",
       {{"url", "https://files.example/a.zip"}, {"saveDir", "~/Downloads"}},
       "save folder must be an absolute path"},
      {"add_download",
       {{"url", "https://files.example/a.zip"}, {"saveDir", outside + nul + "x"}},
       "save folder contains a control character"},
      {"add_download",
       {{"url", "https://files.example/a.zip"}, {"saveDir", outside + "\x7f"}},
       "save folder contains a control character"},
      {"add_download",
       {{"url", "https://files.example/a.zip"}, {"saveDir", data}},
       "save folder lies inside the application data folder"},
      {"add_download",
       {{"url", "https://files.example/a.zip"}, {"saveDir", data + "/sub"}},
       "save folder lies inside the application data folder"},
      {"add_download",
       {{"url", "https://files.example/a.zip"}, {"saveDir", outside + "/../data/Tovrel/TVL/x"}},
       "save folder lies inside the application data folder"},
      {"refresh_download_source",
       {{"id", r.id}, {"freshUrl", "https://files.example/big.iso" + nul}},
       "invalid fresh download URL"},
      {"move_download",
       {{"id", r.id}, {"saveDir", "relative"}},
       "move target must be an absolute path: relative"},
      {"move_download",
       {{"id", r.id}, {"saveDir", data + "/inbox"}},
       "move target lies inside the application data folder"},
      {"move_download",
       {{"id", r.id}, {"saveDir", outside + "\tx"}},
       "move target contains a control character"},
      {"save_settings",
       {{"settings", {{"download_root", "relative"}}}},
       "download root must be an absolute path"},
      {"save_settings",
       {{"settings", {{"download_root", data}}}},
       "download root lies inside the application data folder"},
      {"save_settings",
       {{"settings", {{"download_root", outside + nul}}}},
       "download root contains a control character"},
      {"open_external_url", {{"url", "https://evil.example" + nul + "@github.com/"}}, "invalid external URL"},
      {"open_external_url", {{"url", "https://github.com/\r\nx"}}, "invalid external URL"},
  };
  for (const auto& c : cases) {
    const auto [status, answer] = app.invoke(c.command, c.args);
    EXPECT_EQ(status, 400) << c.command << " " << c.args;
    EXPECT_TRUE(answer["error"].is_string() && answer["error"].get<std::string>().starts_with(c.error))
        << c.command << " " << c.args << ": " << answer;
  }
  // Nothing was started, created, moved or saved.
  EXPECT_FALSE(fs::exists(records_file));
  EXPECT_FALSE(fs::exists(home.root() / "outside"));
  EXPECT_FALSE(fs::exists(home.data_dir() / "sub"));
  EXPECT_EQ(read_text(home.settings_path()), settings_before);
  const auto [status, list] = app.invoke("list_downloads");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "paused");
  EXPECT_EQ(list[0]["url"], r.url);
}

}  // namespace
}  // namespace tvl::test
