#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/unique_fd.hpp"

extern char** environ;

namespace tvl::platform {
namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Only async-signal-safe calls from here on: the caller may have other threads.
[[noreturn]] void report_and_exit(int report_fd, int err) {
  [[maybe_unused]] auto n = write(report_fd, &err, sizeof err);
  _exit(127);
}

// Starts `program_fd` when it is not negative, else `path`.
Status spawn(int program_fd, const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Everything the children need is prepared before fork.
  std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(path.data());
  std::vector<std::string> arg_copies(args);
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return fail(errno_text(errno));
  // The grandchild reports a failed exec through this pipe; a successful exec closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close(null_fd);
    return fail(errno_text(err));
  }

  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(null_fd);
    close(report[0]);
    close(report[1]);
    return fail(errno_text(err));
  }
  if (child == 0) {
    // The intermediate child leaves at once, so the program is adopted by init and never
    // becomes our zombie.
    close(report[0]);
    if (setsid() < 0) report_and_exit(report[1], errno);
    pid_t grandchild = fork();
    if (grandchild < 0) report_and_exit(report[1], errno);
    if (grandchild > 0) _exit(0);
    for (int fd = 0; fd <= 2; ++fd) {
      if (dup2(null_fd, fd) < 0) report_and_exit(report[1], errno);
    }
    // Descriptors the caller left inheritable must not leak into the program.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // An ignored SIGPIPE would be inherited across exec.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (program_fd < 0) {
      execve(path.c_str(), argv.data(), environ);
    } else {
      fexecve(program_fd, argv.data(), environ);
      // A script's interpreter opens the script again by its descriptor's name, which a
      // descriptor closed on exec no longer has.
      if (errno == ENOENT && fcntl(program_fd, F_SETFD, 0) == 0) fexecve(program_fd, argv.data(), environ);
    }
    report_and_exit(report[1], errno);
  }

  close(null_fd);
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return fail(errno_text(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("the process could not be started");
  return {};
}

}  // namespace

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return spawn(-1, program, args);
}

Status spawn_detached_from(int program_fd, const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  if (program_fd < 0) return fail(errno_text(EBADF));
  // The child puts /dev/null on 0 to 2; a program open there is moved out of their way.
  UniqueFd moved;
  if (program_fd <= 2) {
    moved = UniqueFd(fcntl(program_fd, F_DUPFD_CLOEXEC, 3));
    if (!moved.valid()) return fail(errno_text(errno));
    program_fd = moved.get();
  }
  return spawn(program_fd, program, args);
}

}  // namespace tvl::platform
