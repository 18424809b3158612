// The lines that tell how to reach the bridge shell: a local user may watch the arguments of every
// process, so the token must not be one of curl's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app_process.hpp"
#include "support/files.hpp"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;

// Standard output of a shell command line.
std::string run(const std::string& line) {
  std::string out;
  if (std::FILE* p = ::popen(line.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(BridgeLines, CurlReadsTheTokenFromAPrivateFileAndTheLinesWork) {
  AppHome home;
  AppProcess app(home);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const fs::path header = app.info_path().string() + ".auth";
  // Something planted under the header's name is replaced, not written through.
  write_text(home.root() / "victim", "kept");
  fs::create_symlink(home.root() / "victim", header);

  const std::string out =
      run(std::string(TVL_SOURCE_ROOT) + "/scripts/bridge-lines '" + app.info_path().string() + "'");
  std::vector<std::string> curl_lines;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("curl ");
    if (at == std::string::npos) continue;
    EXPECT_EQ(line.find(app.token()), std::string::npos) << line;
    curl_lines.push_back(line.substr(at));
  }
  ASSERT_EQ(curl_lines.size(), 2u) << out;

  struct stat st {};
  ASSERT_EQ(::lstat(header.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_text(header), "Authorization: Bearer " + app.token() + "\n");
  EXPECT_EQ(read_text(home.root() / "victim"), "kept");

  // The command line, run as printed, reaches the application with the token.
  ASSERT_NE(curl_lines[0].find("/invoke/list_downloads"), std::string::npos) << curl_lines[0];
  EXPECT_EQ(run(curl_lines[0] + " -s"), "[]");
}

}  // namespace
}  // namespace tvl::test
