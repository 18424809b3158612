// Stands in for the shell program: appends its arguments to the file named by
// TVL_TEST_ARGS_FILE as one record, "<length>:<bytes>" per argument and a line feed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("TVL_TEST_ARGS_FILE");
  if (out == nullptr) return 2;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    record += std::to_string(arg.size()) + ":" + arg;
  }
  record += '\n';
  const int fd = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  // One write per record, so records of programs started close together never interleave.
  const bool whole = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  close(fd);
  return whole ? 0 : 4;
}
