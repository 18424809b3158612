#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/environment.hpp"
#include "support/temp_dir.hpp"

namespace tvl::test {

// A command line as a started program saw it, its own path first.
using ProgramRun = std::vector<std::string>;

// Collects the runs of fake programs (copies of the argument recorder) started during one test.
class RunRecorder {
 public:
  RunRecorder();  // sets TVL_TEST_RECORD_DIR for this process and what it starts

  const std::filesystem::path& dir() const { return tmp_.path(); }

  // The recorder as an executable at `path`, with the folders above it.
  static void install(const std::filesystem::path& path);

  // Waits until `count` runs are recorded and gives every run recorded by then.
  std::vector<ProgramRun> wait_for_runs(std::size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The runs recorded after a short settling time, for checks that nothing was started.
  std::vector<ProgramRun> runs_after_settling() const;
  // Forgets the runs recorded so far.
  void clear() const;

 private:
  std::vector<ProgramRun> runs() const;
  TempDir tmp_;
  ScopedEnvironment env_;
};

// The folders where browsers are looked for: PROGRAMFILES, PROGRAMFILES(X86) and LOCALAPPDATA, each
// set to a fresh empty folder while this lives, and a PATH of two fresh folders in place of the real
// one (whose browsers would otherwise be found).
class BrowserFolders {
 public:
  BrowserFolders();

  std::filesystem::path folder(std::string_view variable) const;
  // The variable's folder joined with the backslash-separated Windows path.
  std::filesystem::path path_of(std::string_view variable, std::string_view windows_path) const;
  // A fake browser there.
  std::filesystem::path install(std::string_view variable, std::string_view windows_path) const;
  // The PATH's folders, in order.
  std::vector<std::filesystem::path> path_folders() const;
  // A fake program `name` in the PATH folder `index`.
  std::filesystem::path install_program(std::string_view name, std::size_t index = 0) const;
  // The variables for a program started with its own environment.
  std::map<std::string, std::string> env() const;

 private:
  TempDir tmp_;
  ScopedEnvironment env_;
};

}  // namespace tvl::test
