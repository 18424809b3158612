/*
 * Tests the platform layer directly. snapshot_processes must read each process's parent and
 * program name correctly, including odd names and Linux browser files that map to Windows
 * executable names. spawn_detached must start programs in a new session with null standard
 * streams, or report why it could not.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "native_host/host_process.hpp"
#include "platform/process_snapshot.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

// The test's environment, handed to posix_spawn.
extern char** environ;

namespace tvl::platform {
namespace {

// A process snapshot taken while the program `args[0]` runs, and that program's id; the program is
// ended before this returns.
struct RunningSnapshot {
  Result<std::vector<ProcessEntry>> snapshot;
  std::uint32_t pid = 0;

  // Dereferences the snapshot, so callers assert that it succeeded first.
  const ProcessEntry* find(std::uint32_t id) const {
    auto it =
        std::find_if(snapshot->begin(), snapshot->end(), [id](const ProcessEntry& e) { return e.pid == id; });
    return it == snapshot->end() ? nullptr : &*it;
  }
};

RunningSnapshot snapshot_while_running(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return {fail("cannot start " + args[0]), 0};
  // Taken right after the spawn while the child is alive; the child is then killed and reaped so
  // no zombie is left.
  RunningSnapshot taken{snapshot_processes(), static_cast<std::uint32_t>(pid)};
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return taken;
}

TEST(SnapshotProcesses, ReadsParentAndNameBehindAnAwkwardCommandName) {
  test::TempDir tmp;
  // A name with ") " in it: the parent id must be read after the last parenthesis of the stat line.
  auto odd = tmp / "we) (ird";
  std::filesystem::copy_file(test::launcher_helper(), odd);
  // The launcher copy is the spawned process and runs sleep as its own child.
  const auto taken = snapshot_while_running({odd.string(), "/bin/sleep", "5"});
  ASSERT_TRUE(taken.snapshot) << taken.snapshot.error().outer();
  const ProcessEntry* child = taken.find(taken.pid);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->parent_pid, current_process_id());
  EXPECT_EQ(child->exe_name, "we) (ird");
  const ProcessEntry* self = taken.find(current_process_id());
  ASSERT_NE(self, nullptr);
  // Our own entry must agree with getppid as well.
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(getppid()));
}

TEST(SnapshotProcesses, LinuxBrowsersGoByTheirWindowsNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"chrome", "chrome.exe"},       {"chromium", "chromium.exe"}, {"chromium-browser", "chromium.exe"},
      {"msedge", "msedge.exe"},       {"brave", "brave.exe"},       {"brave-browser", "brave.exe"},
      {"vivaldi-bin", "vivaldi.exe"}, {"vivaldi", "vivaldi.exe"},   {"opera", "opera.exe"},
      {"Chromium", "Chromium"},       {"firefox", "firefox"},       {"chromium.exe", "chromium.exe"},
  };
  // Known Linux browser names, including -bin and -browser variants, map to Windows names. Unknown
  // names, other capitalization and names already ending in .exe are left as they are.
  for (const auto& [name, windows] : cases) EXPECT_EQ(windows_executable_name(name), windows) << name;

  // A process whose program file is /usr/lib/chromium/chromium is listed as chromium.exe.
  test::TempDir tmp;
  auto program = tmp / "usr" / "lib" / "chromium" / "chromium";
  std::filesystem::create_directories(program.parent_path());
  // A copy of sleep serves as the browser binary; only its file name matters.
  std::filesystem::copy_file("/bin/sleep", program);
  const auto taken = snapshot_while_running({program.string(), "30"});
  ASSERT_TRUE(taken.snapshot) << taken.snapshot.error().outer();
  const ProcessEntry* child = taken.find(taken.pid);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->exe_name, "chromium.exe");
}

TEST(SpawnDetached, StartsInItsOwnSessionWithNullStreams) {
  test::TempDir tmp;
  auto pid_file = tmp / "pid";
  ASSERT_TRUE(spawn_detached(
      "/bin/sh", {"-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 30", pid_file.string()}));
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(10), [&] { return std::filesystem::exists(pid_file); }));
  pid_t pid = std::stoi(test::read_text(pid_file));
  std::vector<std::string> fds;
  // /proc shows where each of the child's first three descriptors points.
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    fds.push_back(
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec));
  }
  // Read before the kill, while the process still exists.
  pid_t session = getsid(pid);
  kill(pid, SIGKILL);
  EXPECT_EQ(fds, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_NE(session, getsid(0));
  EXPECT_GT(session, 0);
}

TEST(SpawnDetached, ReportsProgramsThatCannotStart) {
  test::TempDir tmp;
  // Both a missing file and a file that is not a program fail, and the second carries a message.
  EXPECT_FALSE(spawn_detached(tmp / "missing"));
  test::write_text(tmp / "plain", "not a program");
  auto r = spawn_detached(tmp / "plain");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().outer().empty());
}

}  // namespace
}  // namespace tvl::platform
