/*
 * Sets up fake programs for browser-status tests and collects the command lines they were started
 * with. RunRecorder points TVL_TEST_RECORD_DIR at its own temporary folder and copies the
 * argument-recorder executable to wherever a test needs a program. Afterwards, each .json file in
 * that folder is read back as one command line. BrowserFolders gives PROGRAMFILES,
 * PROGRAMFILES(X86), LOCALAPPDATA and PATH fresh temporary folders while it lives, and places
 * recorder copies under them by Windows-style or PATH-relative paths.
 */
#include "fake_programs.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace tvl::test {

namespace {

constexpr const char* RECORD_DIR_VARIABLE = "TVL_TEST_RECORD_DIR";
// The constructor and env() both walk this list, so the variables set in this process always match
// those handed to a program started with its own environment.
constexpr std::string_view FOLDER_VARIABLES[] = {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"};

}  // namespace

RunRecorder::RunRecorder() {
  env_.set(RECORD_DIR_VARIABLE, tmp_.path().string());
}

void RunRecorder::install(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  // Overwrites, so installing at the same path twice is allowed; the parent folders are made first
  // because copy_file does not create them.
  std::filesystem::copy_file(TVL_ARG_RECORDER, path, std::filesystem::copy_options::overwrite_existing);
}

std::vector<ProgramRun> RunRecorder::runs() const {
  std::vector<ProgramRun> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    // Entries come in directory order, which the standard leaves unspecified, so callers must not
    // rely on the order of runs; files without the .json extension are skipped.
    if (entry.path().extension() != ".json") continue;
    // A file that is not a JSON array of strings makes parse or get throw, which fails the test.
    out.push_back(nlohmann::json::parse(test::read_text(entry.path())).get<ProgramRun>());
  }
  return out;
}

std::vector<ProgramRun> RunRecorder::wait_for_runs(std::size_t count, std::chrono::milliseconds limit) const {
  std::vector<ProgramRun> found;
  poll_until(
      limit,
      [&] {
        // Re-read on every poll, so if the limit passes first the caller gets whatever the last
        // poll saw, possibly fewer than count runs, and must check the size itself.
        found = runs();
        return found.size() >= count;
      },
      std::chrono::milliseconds(20));
  return found;
}

std::vector<ProgramRun> RunRecorder::runs_after_settling() const {
  // Nothing signals that a program was not started, so a fixed wait stands in; a run recorded
  // after these 300 ms is missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return runs();
}

void RunRecorder::clear() const {
  // Removes every entry in the folder, not only the .json ones.
  for (const auto& entry : std::filesystem::directory_iterator(dir())) std::filesystem::remove(entry.path());
}

BrowserFolders::BrowserFolders() {
  for (auto variable : FOLDER_VARIABLES) {
    std::filesystem::create_directories(folder(variable));
    env_.set(std::string(variable), folder(variable).string());
  }
  for (const auto& folder : path_folders()) std::filesystem::create_directories(folder);
  // Replaces the real PATH with the two fresh folders, joined exactly as env() joins them.
  env_.set("PATH", env().at("PATH"));
}

std::vector<std::filesystem::path> BrowserFolders::path_folders() const {
  return {tmp_ / "usr" / "bin", tmp_ / "local bin"};
}

std::filesystem::path BrowserFolders::install_program(std::string_view name, std::size_t index) const {
  // at() throws for an index past the two PATH folders.
  auto path = path_folders().at(index) / name;
  RunRecorder::install(path);
  return path;
}

std::filesystem::path BrowserFolders::folder(std::string_view variable) const {
  // Blanks and parentheses in the folder names, as the real ones have.
  std::string name(variable);
  if (variable == "PROGRAMFILES") name = "Program Files";
  if (variable == "PROGRAMFILES(X86)") name = "Program Files (x86)";
  return tmp_ / name;
}

std::filesystem::path BrowserFolders::path_of(std::string_view variable,
                                              std::string_view windows_path) const {
  std::filesystem::path path = folder(variable);
  std::stringstream parts{std::string(windows_path)};
  // Splits on backslashes, so "Programs\Opera GX\opera.exe" under LOCALAPPDATA becomes
  // <tmp>/LOCALAPPDATA/Programs/Opera GX/opera.exe.
  for (std::string part; std::getline(parts, part, '\\');) path /= part;
  return path;
}

std::filesystem::path BrowserFolders::install(std::string_view variable,
                                              std::string_view windows_path) const {
  auto path = path_of(variable, windows_path);
  RunRecorder::install(path);
  return path;
}

std::map<std::string, std::string> BrowserFolders::env() const {
  std::map<std::string, std::string> out;
  for (auto variable : FOLDER_VARIABLES) out[std::string(variable)] = folder(variable).string();
  const auto folders = path_folders();
  // Colon-separated as on POSIX, with folders[0] first, so a program at index 0 is found before
  // one of the same name at index 1.
  out["PATH"] = folders[0].string() + ":" + folders[1].string();
  return out;
}

}  // namespace tvl::test
