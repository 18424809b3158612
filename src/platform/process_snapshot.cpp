#include "platform/process_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/text.hpp"

namespace tvl::platform {
namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The command name in /proc/<pid>/stat is in parentheses and may itself hold ") ", so the fields
// are read after the last ')': " <state> <ppid> ...".
std::optional<std::uint32_t> parent_from_stat(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  auto field = [&rest]() -> std::string_view {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    auto end = rest.find(' ');
    std::string_view f = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return f;
  };
  field();  // state
  return parse_pid(field());
}

// The executables the Linux packages of the browsers run, and the names they have on Windows.
constexpr std::pair<std::string_view, std::string_view> BROWSER_EXECUTABLES[] = {
    {"chrome", "chrome.exe"},   {"chromium", "chromium.exe"},   {"chromium-browser", "chromium.exe"},
    {"msedge", "msedge.exe"},   {"brave", "brave.exe"},         {"brave-browser", "brave.exe"},
    {"vivaldi", "vivaldi.exe"}, {"vivaldi-bin", "vivaldi.exe"}, {"opera", "opera.exe"},
};

std::string exe_base_name(const std::filesystem::path& proc_dir) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_dir / "exe", ec);
  if (ec) return {};
  std::string name = target.filename().string();
  // The link of a program whose file was replaced or removed carries this mark.
  constexpr std::string_view deleted = " (deleted)";
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return windows_executable_name(text::to_utf8_lossy(name));
}

// A /proc file read whole, or nothing. Plain read(2): a process that ends while it is read makes
// the read fail with ESRCH, which the C++ streams of libstdc++ report by throwing.
std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<std::vector<ProcessEntry>> snapshot_processes() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return fail(ec.message());
  std::vector<ProcessEntry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    auto pid = parse_pid(it->path().filename().native());
    if (!pid) continue;
    // Processes end while the list is read; those are left out.
    auto stat = read_proc_file(it->path() / "stat");
    if (!stat) continue;
    auto parent = parent_from_stat(*stat);
    if (!parent) continue;
    out.push_back(ProcessEntry{*pid, *parent, exe_base_name(it->path())});
  }
  return out;
}

std::string windows_executable_name(std::string_view name) {
  for (const auto& [linux_name, windows_name] : BROWSER_EXECUTABLES) {
    if (name == linux_name) return std::string(windows_name);
  }
  return std::string(name);
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(getpid());
}

}  // namespace tvl::platform
