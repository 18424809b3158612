#include "browser/handoff/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tvl::browser {

std::string errno_message(int err) {
  return std::error_code(err, std::generic_category()).message();
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_message(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fail(errno_message(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_message(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Unique per process and call, so that concurrent writers of one file never share a temporary.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld-%u.tmp", static_cast<long>(getpid()), counter.fetch_add(1));
  std::filesystem::path tmp = path;
  tmp += suffix;
  return tmp;
}

}  // namespace

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_message(errno));
  Status written = write_all(fd, bytes);
  if (close(fd) != 0 && written) written = fail(errno_message(errno));
  return written;
}

Status write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp;
  int fd = -1;
  // A name left behind by a crashed process with the same id is passed over.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = temporary_name(path);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(errno_message(errno));
  Status written = write_all(fd, bytes);
  if (close(fd) != 0 && written) written = fail(errno_message(errno));
  if (written && std::rename(tmp.c_str(), path.c_str()) != 0) written = fail(errno_message(errno));
  if (!written) unlink(tmp.c_str());
  return written;
}

}  // namespace tvl::browser
