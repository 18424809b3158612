#include "browser/handoff/transfers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "browser/handoff/file_io.hpp"
#include "common/files.hpp"

namespace tvl::browser {
namespace {

constexpr std::size_t MIN_TRANSFER_ID_LEN = 8;
constexpr std::size_t MAX_TRANSFER_ID_LEN = 80;

// The id of a transfer file: "<id>.part", "<id>.json", or a temporary "<id>.json.<...>.tmp" that an
// earlier version left.
std::optional<std::string_view> transfer_of(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view id = name.substr(0, dot);
  const std::string_view rest = name.substr(dot);
  const bool known =
      rest == ".part" || rest == ".json" || (rest.starts_with(".json.") && rest.ends_with(".tmp"));
  if (!known || !is_transfer_id(id)) return std::nullopt;
  return id;
}

std::chrono::system_clock::time_point modified(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

bool is_transfer_id(std::string_view id) {
  // The id names files inside the transfer folder, so it can hold no separator, dot or other path syntax.
  if (id.size() < MIN_TRANSFER_ID_LEN || id.size() > MAX_TRANSFER_ID_LEN) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void remove_stale_transfers(const std::filesystem::path& transfers_dir,
                            std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
  auto folder = HandoffFolder::open(transfers_dir, false);
  if (!folder) return;
  auto listing = folder->list();
  if (!listing) return;
  struct Transfer {
    std::vector<std::string> files;
    std::chrono::system_clock::time_point newest = std::chrono::system_clock::time_point::min();
  };
  std::map<std::string, Transfer, std::less<>> transfers;
  for (const auto& name : listing->names) {
    // A description's temporary file that a crash left behind is a transfer of its own.
    const auto id =
        files::is_temporary_name(name) ? std::optional<std::string_view>(name) : transfer_of(name);
    if (!id) continue;
    struct stat st {};
    if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    auto& transfer = transfers[std::string(*id)];
    transfer.files.push_back(name);
    transfer.newest = std::max(transfer.newest, modified(st));
  }
  // A transfer is judged by its most recent file: chunks keep the part fresh while the description
  // stays as blob_begin wrote it.
  for (const auto& [id, transfer] : transfers) {
    if (now - transfer.newest < max_age) continue;
    for (const auto& name : transfer.files) (void)folder->remove(name);
  }
}

}  // namespace tvl::browser
