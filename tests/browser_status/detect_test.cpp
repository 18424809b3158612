/*
 * Tests browser detection and launching against fake installs: supported_browser maps an id to a
 * table row, browser_candidates lists where that row's program may live from PROGRAMFILES,
 * PROGRAMFILES(X86), LOCALAPPDATA, absolute PATH folders and a fixed /opt path, and
 * find_browser_executable picks the first candidate that is a runnable program.
 * open_extensions_page, prepare_browser_extension and open_extension_folder then start what was
 * found, and RunRecorder's fakes log each start. Each case builds its own BrowserFolders and
 * RunRecorder so installs and recorded runs do not carry over between cases.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "browser/browser_detect.hpp"
#include "fake_programs.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/recording_app.hpp"

namespace tvl::browser {
namespace {

namespace fs = std::filesystem;
using test::BrowserFolders;
using test::ProgramRun;
using test::RunRecorder;

constexpr std::string_view CHROME_EXE = "Google\\Chrome\\Application\\chrome.exe";
constexpr std::string_view EDGE_EXE = "Microsoft\\Edge\\Application\\msedge.exe";
constexpr std::string_view BRAVE_EXE = "BraveSoftware\\Brave-Browser\\Application\\brave.exe";
constexpr std::string_view VIVALDI_EXE = "Vivaldi\\Application\\vivaldi.exe";
constexpr std::string_view OPERA_EXE = "Programs\\Opera\\opera.exe";
constexpr std::string_view OPERA_GX_EXE = "Programs\\Opera GX\\opera.exe";

// Matching is exact and case-sensitive: "Edge", "edge " with a trailing space, "", "chromium" and
// "OPERA" all fall to the chrome row.
TEST(BrowserTable, IdsChooseTheirRowsExactlyAndAnythingElseIsChrome) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"chrome", "chrome"},   {"edge", "edge"},    {"brave", "brave"},  {"vivaldi", "vivaldi"},
      {"opera", "opera"},     {"Edge", "chrome"},  {"edge ", "chrome"}, {"", "chrome"},
      {"chromium", "chrome"}, {"OPERA", "chrome"},
  };
  for (const auto& [id, row] : cases) EXPECT_EQ(supported_browser(id).id, row) << id;
  // Opera shares Chrome's registry path, which is why deleting Chrome's key also leaves Opera
  // unregistered.
  EXPECT_EQ(supported_browser("opera").registry_path, supported_browser("chrome").registry_path);
}

TEST(BrowserCandidates, FollowTheVariablesInTheirOrderThenThePath) {
  test::ScopedEnvironment env;
  env.set("PROGRAMFILES", "/pf");
  env.set("PROGRAMFILES(X86)", "/pf86");
  env.set("LOCALAPPDATA", "/lad");
  // Only absolute PATH folders are searched.
  env.set("PATH", "/p1::bin:./x:/p2");
  using Paths = std::vector<fs::path>;
  // The Windows folders come first in variable order, then each program name across the PATH
  // folders in PATH order, then the fixed /opt path last.
  EXPECT_EQ(browser_candidates(supported_browser("chrome")),
            (Paths{"/pf/Google/Chrome/Application/chrome.exe", "/pf86/Google/Chrome/Application/chrome.exe",
                   "/lad/Google/Chrome/Application/chrome.exe", "/p1/google-chrome-stable",
                   "/p2/google-chrome-stable", "/p1/google-chrome", "/p2/google-chrome", "/p1/chromium",
                   "/p2/chromium", "/p1/chromium-browser", "/p2/chromium-browser",
                   "/opt/google/chrome/google-chrome"}));
  // Index 2 is Brave's LOCALAPPDATA location, after its two program-files folders.
  EXPECT_EQ(browser_candidates(supported_browser("brave"))[2],
            "/lad/BraveSoftware/Brave-Browser/Application/brave.exe");
  // Vivaldi looks in LOCALAPPDATA before PROGRAMFILES and never in PROGRAMFILES(X86).
  EXPECT_EQ(browser_candidates(supported_browser("vivaldi")),
            (Paths{"/lad/Vivaldi/Application/vivaldi.exe", "/pf/Vivaldi/Application/vivaldi.exe",
                   "/p1/vivaldi-stable", "/p2/vivaldi-stable", "/p1/vivaldi", "/p2/vivaldi",
                   "/opt/vivaldi/vivaldi"}));
  // Opera has two LOCALAPPDATA locations and its PATH name, but no /opt path.
  EXPECT_EQ(
      browser_candidates(supported_browser("opera")),
      (Paths{"/lad/Programs/Opera/opera.exe", "/lad/Programs/Opera GX/opera.exe", "/p1/opera", "/p2/opera"}));

  // Without LOCALAPPDATA there is no Windows Opera at all and Vivaldi only under PROGRAMFILES.
  env.set("PATH", "");
  env.set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(browser_candidates(supported_browser("opera")), Paths{});
  EXPECT_EQ(browser_candidates(supported_browser("vivaldi")),
            (Paths{"/pf/Vivaldi/Application/vivaldi.exe", "/opt/vivaldi/vivaldi"}));

  // Empty and relative values would point into the working folder: they give no candidate.
  env.set("PROGRAMFILES", "");
  env.set("PROGRAMFILES(X86)", "Programs");
  env.set("LOCALAPPDATA", ".");
  // Edge's only remaining candidate is its /opt path.
  EXPECT_EQ(browser_candidates(supported_browser("edge")), (Paths{"/opt/microsoft/msedge/microsoft-edge"}));
}

// The programs Linux packages put on the PATH are found after the Windows folders.
TEST(FindBrowserExecutable, FindsTheLinuxProgramsOnThePath) {
  struct Case {
    std::vector<std::string_view> programs;  // in the first PATH folder, then the second
    std::string_view id;
    std::string_view found;  // "" for none
  };
  // google-chrome-stable in the first folder beats google-chrome; chromium-browser is not an Opera
  // name; msedge and brave.exe are not Linux names for Edge, so nothing is found.
  const Case cases[] = {
      {{"google-chrome-stable", "google-chrome"}, "chrome", "google-chrome-stable"},
      {{"chromium"}, "chrome", "chromium"},
      {{"chromium-browser"}, "opera", ""},
      {{"microsoft-edge-stable"}, "edge", "microsoft-edge-stable"},
      {{"microsoft-edge"}, "edge", "microsoft-edge"},
      {{"brave-browser"}, "brave", "brave-browser"},
      {{"brave"}, "brave", "brave"},
      {{"vivaldi-stable"}, "vivaldi", "vivaldi-stable"},
      {{"opera"}, "opera", "opera"},
      {{"msedge", "brave.exe"}, "edge", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::string(c.found));
    BrowserFolders folders;
    std::size_t index = 0;
    // index++ % 2 alternates the programs between the first and second PATH folder.
    for (auto program : c.programs) folders.install_program(program, index++ % 2);
    auto found = find_browser_executable(supported_browser(c.id));
    if (c.found.empty()) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->filename(), c.found);
  }

  BrowserFolders folders;
  // The earlier PATH folder wins; a folder or a file that may not be run is no program.
  folders.install_program("chromium", 1);
  // A folder named google-chrome and a chromium file without execute permission in the first
  // folder are both skipped, so the second folder's chromium wins.
  fs::create_directories(folders.path_folders()[0] / "google-chrome");
  test::write_text(folders.path_folders()[0] / "chromium", "#!/bin/sh\n");
  EXPECT_EQ(find_browser_executable(supported_browser("chrome")), folders.path_folders()[1] / "chromium");
  // Replacing the first folder's chromium with a runnable one makes the earlier folder win.
  folders.install_program("chromium", 0);
  EXPECT_EQ(find_browser_executable(supported_browser("chrome")), folders.path_folders()[0] / "chromium");
  // A Windows location comes first.
  const auto windows = folders.install("LOCALAPPDATA", CHROME_EXE);
  EXPECT_EQ(find_browser_executable(supported_browser("chrome")), windows);

  // Started on its page like any other: Chromium here, for the default and for Opera's fallback.
  RunRecorder recorder;
  fs::remove(windows);
  // Both no id and "opera" end up with the chrome row's Chromium; Opera has no candidate here, so
  // it falls back.
  for (auto id : {std::optional<std::string_view>(), std::optional<std::string_view>("opera")}) {
    recorder.clear();
    ASSERT_TRUE(open_extensions_page(id));
    auto runs = recorder.wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0],
              (ProgramRun{(folders.path_folders()[0] / "chromium").string(), "chrome://extensions"}));
  }
}

// An environment variable and a path relative to the folder it names.
struct InstalledBrowser {
  std::string_view variable;
  std::string_view path;
};

TEST(OpenExtensionsPage, StartsTheChosenBrowserOrTheFirstFoundOne) {
  struct Case {
    std::vector<InstalledBrowser> installed;
    std::optional<std::string_view> id;
    InstalledBrowser started;
    std::string_view page;
  };
  // Chrome in LOCALAPPDATA and PROGRAMFILES(X86) starts the latter, earlier in Chrome's order;
  // "unknown" with no Chrome starts Brave, not Vivaldi; "vivaldi" with only Edge starts Edge;
  // Vivaldi in both of its folders starts the LOCALAPPDATA one.
  const Case cases[] = {
      {{{"LOCALAPPDATA", OPERA_EXE}}, std::nullopt, {"LOCALAPPDATA", OPERA_EXE}, "opera://extensions"},
      {{{"LOCALAPPDATA", OPERA_GX_EXE}}, "opera", {"LOCALAPPDATA", OPERA_GX_EXE}, "opera://extensions"},
      {{{"LOCALAPPDATA", CHROME_EXE}, {"PROGRAMFILES(X86)", CHROME_EXE}},
       "chrome",
       {"PROGRAMFILES(X86)", CHROME_EXE},
       "chrome://extensions"},
      {{{"PROGRAMFILES", CHROME_EXE}, {"PROGRAMFILES", EDGE_EXE}},
       "edge",
       {"PROGRAMFILES", EDGE_EXE},
       "edge://extensions"},
      {{{"PROGRAMFILES", CHROME_EXE}, {"PROGRAMFILES", EDGE_EXE}},
       "Edge",
       {"PROGRAMFILES", CHROME_EXE},
       "chrome://extensions"},
      {{{"LOCALAPPDATA", VIVALDI_EXE}, {"PROGRAMFILES(X86)", BRAVE_EXE}},
       "unknown",
       {"PROGRAMFILES(X86)", BRAVE_EXE},
       "brave://extensions"},
      {{{"PROGRAMFILES", EDGE_EXE}}, "vivaldi", {"PROGRAMFILES", EDGE_EXE}, "edge://extensions"},
      {{{"PROGRAMFILES", VIVALDI_EXE}, {"LOCALAPPDATA", VIVALDI_EXE}},
       "vivaldi",
       {"LOCALAPPDATA", VIVALDI_EXE},
       "vivaldi://extensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.started.path) + " for " + std::string(c.id.value_or("no id")));
    BrowserFolders folders;
    RunRecorder recorder;
    for (const auto& b : c.installed) folders.install(b.variable, b.path);
    // install returns the fake's full path, so calling it for the expected browser gives the path
    // to compare the run against.
    auto expected = folders.install(c.started.variable, c.started.path);

    ASSERT_TRUE(open_extensions_page(c.id));
    auto runs = recorder.wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (ProgramRun{expected.string(), std::string(c.page)}));
  }
}

TEST(OpenExtensionsPage, NoBrowserFoundIsAnErrorAndStartsNothing) {
  BrowserFolders folders;
  RunRecorder recorder;
  // Opera's folder is there, but without LOCALAPPDATA it is never looked at.
  folders.install("LOCALAPPDATA", OPERA_EXE);
  // With LOCALAPPDATA unset, Opera's only Windows locations vanish and nothing else is installed.
  test::ScopedEnvironment no_local_app_data("LOCALAPPDATA", std::nullopt);
  for (std::optional<std::string_view> id :
       {std::optional<std::string_view>(), std::optional<std::string_view>("opera")}) {
    auto r = open_extensions_page(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "no supported Chromium browser was detected");
  }
  auto reply = open_browser_extensions_page();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().outer(), "no supported Chromium browser was detected");
  // Nothing was started by any of the failed calls, checked after late starts have had time to
  // arrive.
  EXPECT_TRUE(recorder.runs_after_settling().empty());
}

TEST(OpenExtensionsPage, ABrowserThatCannotStartGivesTheSystemText) {
  BrowserFolders folders;
  fs::path chrome = folders.install("PROGRAMFILES", CHROME_EXE);
  // Without execute permission the file is still found, but starting it fails, and the error
  // carries the system's text.
  fs::permissions(chrome, fs::perms::owner_read | fs::perms::owner_write);
  auto r = open_browser_extensions_page();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "Permission denied");
}

TEST(PrepareBrowserExtension, EdgeGetsTheStorePageAndOtherIdsAnExtensionsPage) {
  struct Case {
    std::optional<std::string> id;
    std::vector<InstalledBrowser> installed;
    std::optional<InstalledBrowser> started;  // none: the store page is opened instead
    std::string_view page;
  };
  const Case cases[] = {
      // The store page, even without Edge on this machine.
      {"edge", {{"PROGRAMFILES", CHROME_EXE}}, std::nullopt, ""},
      {std::nullopt,
       {{"PROGRAMFILES", BRAVE_EXE}},
       InstalledBrowser{"PROGRAMFILES", BRAVE_EXE},
       "brave://extensions"},
      {"Edge",
       {{"PROGRAMFILES", EDGE_EXE}, {"LOCALAPPDATA", CHROME_EXE}},
       InstalledBrowser{"LOCALAPPDATA", CHROME_EXE},
       "chrome://extensions"},
      {"opera",
       {{"PROGRAMFILES", CHROME_EXE}},
       InstalledBrowser{"PROGRAMFILES", CHROME_EXE},
       "chrome://extensions"},
      {"brave",
       {{"PROGRAMFILES", BRAVE_EXE}},
       InstalledBrowser{"PROGRAMFILES", BRAVE_EXE},
       "brave://extensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("no id"));
    BrowserFolders folders;
    RunRecorder recorder;
    for (const auto& b : c.installed) folders.install(b.variable, b.path);
    std::vector<std::string> links;
    // The opener only records URLs: for Edge it receives the store page and no program runs; for
    // other ids it is never called and a browser is started.
    auto reply = prepare_browser_extension(c.id, [&](std::string_view url) -> Status {
      links.emplace_back(url);
      return {};
    });
    ASSERT_TRUE(reply) << reply.error().outer();
    EXPECT_TRUE(reply->is_null());
    if (!c.started) {
      EXPECT_EQ(links, std::vector<std::string>{
                           "https://microsoftedge.microsoft.com/addons/detail/tovrel-download-manager/"
                           "hbcmkdfalgjnpoeihbcmkdfalgjnpoei"});
      EXPECT_TRUE(recorder.runs_after_settling().empty());
      continue;
    }
    EXPECT_TRUE(links.empty());
    auto runs = recorder.wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (ProgramRun{folders.path_of(c.started->variable, c.started->path).string(),
                                   std::string(c.page)}));
  }
}

TEST(PrepareBrowserExtension, RepliesTheErrorOfTheOpenedPage) {
  BrowserFolders folders;
  // A failing opener's error becomes the reply's error unchanged.
  auto refused = prepare_browser_extension(
      "edge", [](std::string_view) -> Status { return fail("this external domain is not allowed"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "this external domain is not allowed");

  // No browser is installed, so Vivaldi's request fails with the no-browser error whatever the
  // opener would do.
  auto none = prepare_browser_extension("vivaldi", [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().outer(), "no supported Chromium browser was detected");
}

TEST(OpenExtensionFolder, OpensOnlyAnExistingFolder) {
  test::TempDir resources;
  test::TempDir tools;
  test::RecordingApp app;
  RunRecorder recorder;
  const fs::path explorer = tools / "explorer";
  RunRecorder::install(explorer);
  // The folder opener starts whatever TVL_EXPLORER_EXE names, here the recording fake.
  test::ScopedEnvironment env("TVL_EXPLORER_EXE", explorer.string());

  // The shell does not know its resource folder.
  auto unknown = open_extension_folder(app);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().outer(), RESOURCE_DIR_UNKNOWN);

  // The folder looked for is chrome-extension inside this resource folder; it does not exist yet.
  app.set_resource_dir(resources.path());
  auto missing = open_extension_folder(app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "bundled browser extension folder was not found");

  // A file of that name would be opened with whatever program its type has.
  std::ofstream(resources / "chrome-extension") << "not a folder";
  auto file = open_extension_folder(app);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().outer(), "bundled browser extension folder was not found");
  EXPECT_TRUE(recorder.runs_after_settling().empty());

  fs::remove(resources / "chrome-extension");
  fs::create_directory(resources / "chrome-extension");
  auto opened = open_extension_folder(app);
  ASSERT_TRUE(opened) << opened.error().outer();
  EXPECT_TRUE(opened->is_null());
  auto runs = recorder.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (ProgramRun{explorer.string(), (resources / "chrome-extension").string()}));

  // A missing explorer program yields the system's text as the error.
  env.set("TVL_EXPLORER_EXE", (resources / "no-such-explorer").string());
  auto broken = open_extension_folder(app);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().outer(), "No such file or directory");
}

}  // namespace
}  // namespace tvl::browser
