#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/executable.hpp"

extern char** environ;

namespace tvl::platform {

namespace {

std::string system_message(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// posix_spawn file actions that free themselves.
struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

Result<int> run_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (!program.is_absolute()) return fail("program path is not absolute: " + program.string());

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child gets an empty standard input and its output goes nowhere: nothing it prints is
  // read, and a full pipe can never block it.
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.value, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.value, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Sockets and files of the application stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
#endif

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions.value, nullptr, argv.data(), environ);
  if (rc != 0) return fail(system_message(rc));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(system_message(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return fail("terminated by signal " + std::to_string(WTERMSIG(status)));
  return fail("ended abnormally");
}

std::string quote_windows_argument(std::string_view arg) {
  bool needs_quotes = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!needs_quotes) return std::string(arg);

  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote is doubled, and the quote itself is escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would escape it otherwise.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // A program path cannot contain a quote, so plain quotes around it suffice.
  std::string line = "\"" + program.string() + "\"";
  for (const auto& a : args) {
    line += ' ';
    line += quote_windows_argument(a);
  }
  return line;
}

Result<std::filesystem::path> reg_exe_path() {
  if (const char* over = std::getenv("TVL_REG_EXE"); over != nullptr && *over != '\0') {
    std::filesystem::path p(over);
    if (!p.is_absolute()) return fail("TVL_REG_EXE is not an absolute path: " + p.string());
    return p;
  }
  auto exe = current_executable_path();
  if (!exe) return fail(exe.error());
  return exe->parent_path() / "tvl-reg";
}

}  // namespace tvl::platform
