#include "platform/bridge/info_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/bridge/gate.hpp"

namespace tvl::platform::bridge {

Status write_private_file(const std::string& path, const std::string& text) {
  // Written under a temporary name and renamed, so a reader never sees half of it. The temporary
  // file must be new: whatever stands at a name (a link planted to a file of the user's, or what
  // a start that was killed left) is left alone, and a fresh random name is taken instead.
  std::string tmp;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    TVL_TRY_ASSIGN(std::string suffix, random_hex_token(8));
    tmp = path + "." + suffix + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = errno;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0)
    return fail(Error(std::error_code(err, std::generic_category()).message()).context("create " + tmp));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail(std::error_code(err, std::generic_category()).message());
  }
  return {};
}

}  // namespace tvl::platform::bridge
