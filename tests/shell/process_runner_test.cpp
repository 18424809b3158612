/*
 * Checks the process helpers: quoting of single arguments and whole command lines by Windows
 * rules, running a program given by absolute path, and finding the tvl-reg program. run_process is
 * driven with /bin/sh scripts. Its result is the child's exit status. A missing file, a relative
 * path or death by a signal come back as errors instead of codes.
 */
#include "platform/process_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/environment.hpp"

namespace tvl::platform {
namespace {

TEST(QuoteWindowsArgument, FollowsTheCommandLineRules) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // An argument with no blank, tab or quote passes unchanged, backslashes included. Otherwise it
  // is wrapped in quotes and each quote gets a backslash. Backslashes just before a quote are
  // doubled, so a\"b becomes "a\\\"b".
  const Case cases[] = {
      {"ADD", "ADD"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {R"(C:\data\no-blank\m.json)", R"(C:\data\no-blank\m.json)"},
      {R"(C:\Users\J Doe\AppData\Local\Tovrel\TVL\com.tovrel.tvl.json)",
       R"("C:\Users\J Doe\AppData\Local\Tovrel\TVL\com.tovrel.tvl.json")"},
      // Backslashes before the closing quote are doubled so that the quote still closes.
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(\\server\share\a b)", R"("\\server\share\a b")"},
      {R"("C:\x" --background)", R"("\"C:\x\" --background")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(QuoteWindowsArgument, CommandLineQuotesProgramAndEachArgument) {
  EXPECT_EQ(windows_command_line(R"(C:\Windows\System32\reg.exe)", {"QUERY", R"(HKCU\Software\A B)", "/ve"}),
            R"("C:\Windows\System32\reg.exe" QUERY "HKCU\Software\A B" /ve)");
}

TEST(RunProcess, GivesTheExitCode) {
  EXPECT_EQ(run_process("/bin/true", {}), 0);
  EXPECT_EQ(run_process("/bin/sh", {"-c", "exit 7"}), 7);
  // Arguments arrive one by one, blanks included.
  EXPECT_EQ(run_process("/bin/sh", {"-c", "[ \"$1\" = 'a b' ] && [ $# -eq 1 ]", "sh", "a b"}), 0);
}

TEST(RunProcess, StandardInputIsEmptyAndOutputIsNotWaitedOn) {
  // read fails at once on an empty input, so exit 0 shows the child got nothing on standard input.
  EXPECT_EQ(run_process("/bin/sh", {"-c", "if read x; then exit 1; else exit 0; fi"}), 0);
  // Far more output than a pipe holds; nobody reads it and the child still ends.
  EXPECT_EQ(run_process("/bin/sh", {"-c", "head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2"}), 0);
}

TEST(RunProcess, FailuresToStartAndSignalsAreErrors) {
  auto missing = run_process("/nonexistent/tvl-reg", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "No such file or directory");

  // A bare name is an error that calls the path not absolute, even where a search would find the
  // program.
  auto relative = run_process("sh", {"-c", "exit 0"});
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().outer().find("not absolute"), std::string::npos);

  auto killed = run_process("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().outer(), "terminated by signal 9");
}

TEST(RegExePath, OverrideMustBeAbsoluteElseBesideTheProgram) {
  // With TVL_REG_EXE unset the result is an absolute path ending in tvl-reg. A relative override
  // such as reg.exe is an error, not a fallback.
  test::ScopedEnvironment env("TVL_REG_EXE", std::nullopt);
  auto beside = reg_exe_path();
  ASSERT_TRUE(beside);
  EXPECT_TRUE(beside->is_absolute());
  EXPECT_EQ(beside->filename(), "tvl-reg");

  env.set("TVL_REG_EXE", "/opt/x/reg");
  EXPECT_EQ(reg_exe_path(), std::filesystem::path("/opt/x/reg"));

  env.set("TVL_REG_EXE", "reg.exe");
  EXPECT_FALSE(reg_exe_path());
}

}  // namespace
}  // namespace tvl::platform
