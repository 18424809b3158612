/*
 * Test helpers for whole-file reads and writes, sorted folder listings, backdated timestamps, and
 * two scoped guards. FileSizeLimit lowers the process's soft RLIMIT_FSIZE for its lifetime, then
 * puts back both the limit and the SIGXFSZ handler. FifoRescue starts a watchdog thread that waits
 * up to 10 seconds on a condition variable. finish(), which the destructor also runs, sets done_,
 * wakes and joins that thread, and reports whether the watchdog had to open the FIFO.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>

namespace tvl::test {

std::string read_text(const std::filesystem::path& path) {
  // If the open fails, the stream iterator is already at end, so the result is an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool set_file_age(const std::filesystem::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  // The time is split into whole seconds and leftover nanoseconds. For example, 5'250'000'000 ns
  // gives tv_sec 5 and tv_nsec 250'000'000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const struct timespec t { static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000) };
  const struct timespec times[2] = {t, t};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  // The folders are created first because an ofstream cannot create missing folders.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void write_bytes(const std::filesystem::path& path, std::size_t count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(count, 'x');
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form throws nothing, so a missing folder gives no names. An error partway
  // through stops the listing with the names gathered so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  // SIGXFSZ is ignored before the limit is lowered, so a write past the limit fails with EFBIG
  // instead of ending the process.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  old_soft_ = limit.rlim_cur;
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = old_soft_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The handler is restored only after the limit is lifted.
  std::signal(SIGXFSZ, old_handler_);
}

FifoRescue::FifoRescue(std::filesystem::path fifo, std::string feed)
    : guard_([this, fifo = std::move(fifo), feed = std::move(feed)] {
        std::unique_lock lock(mu_);
        // The predicate returns true once done_ is set, so a finish() within 10 seconds ends the
        // thread without touching the FIFO.
        if (cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
        rescued_ = true;
        // Read and write: a reader waiting for a writer and a writer waiting for a reader both go on.
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          if (!feed.empty()) (void)!::write(fd, feed.data(), feed.size());
          ::close(fd);
        }
      }) {}

FifoRescue::~FifoRescue() {
  finish();
}

bool FifoRescue::finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  // rescued_ is read only after the join, and the join makes the watchdog's write to it visible.
  if (guard_.joinable()) guard_.join();
  return rescued_;
}

}  // namespace tvl::test
