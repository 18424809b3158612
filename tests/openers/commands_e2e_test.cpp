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

TEST(OpenAndMoveCommands, AnswerThroughTheBridge) {
  AppHome home;
  const fs::path records_file = home.root() / "args.txt";
  const fs::path file = home.root() / "files" / "notes.txt";
  fs::create_directories(file.parent_path());
  write_text(file, "some notes");

  fs::create_directories(home.data_dir());
  ASSERT_TRUE(db::init_download_store(home.db_path()));
  db::DownloadRecord r;
  r.id = "0d6a3b52-5b1e-4c3e-9a57-6f1f3c2b9e11";
  r.url = "https://files.example/notes.txt";
  r.filename = "notes.txt";
  r.save_path = file.string();
  r.category = "Documents";
  r.status = "completed";
  r.total_size = 10;
  r.downloaded = 10;
  r.created_at = r.updated_at = now_rfc3339();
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

}  // namespace
}  // namespace tvl::test
