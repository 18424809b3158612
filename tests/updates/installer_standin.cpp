// Stands in for an update installer: writes the program it runs as and every descriptor it holds,
// "exe <target>" and "fd <number> <target>" a line each, to the file named by
// TVL_TEST_INSTALLER_RECORD, which appears under that name only once it is whole.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string link_target(const std::string& link) {
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

int main() {
  const char* out = std::getenv("TVL_TEST_INSTALLER_RECORD");
  if (out == nullptr) return 2;
  std::string record = "exe " + link_target("/proc/self/exe") + "\n";
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 3;
  while (const dirent* e = readdir(fds)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == dirfd(fds)) continue;
    record += "fd " + name + " " + link_target("/proc/self/fd/" + name) + "\n";
  }
  closedir(fds);
  const std::string tmp = std::string(out) + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 4;
  const bool whole = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  close(fd);
  return whole && std::rename(tmp.c_str(), out) == 0 ? 0 : 5;
}
