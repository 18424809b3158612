#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvl::engine {

// Save paths already held by downloads that may have nothing on disk yet (queued rows,
// creations in progress). A target is taken when it, its part files or its temporary file
// would meet one of them, so two downloads never share any of these files. Letter case is
// ignored, as Windows file names ignore it.
class ReservedTargets {
 public:
  ReservedTargets() = default;
  explicit ReservedTargets(std::span<const std::string> save_paths);
  void add(std::string_view save_path);
  bool conflicts(const std::filesystem::path& target) const;

 private:
  std::set<std::string> keys_;
};

// Something exists at the target, a part file of it lies in its folder, its temporary file
// exists, or it meets a reserved target.
bool destination_taken(const std::filesystem::path& target, const ReservedTargets& reserved = {});

// Folder joined with the sanitised name, or with "<stem> (k).<ext>" for the first k from 1
// to 9999 that is not taken; after that "<stem>-<uuid>".
std::filesystem::path unique_destination(const std::filesystem::path& folder, std::string_view name,
                                         const ReservedTargets& reserved = {});

// A beginning that every name unique_destination tries for `name` shares, at most
// NAME_PREFIX_BYTES long (enough to tell names apart): the stored rows whose file name begins with
// it, or is a shorter beginning of it, are the only ones its targets may meet.
inline constexpr std::size_t NAME_PREFIX_BYTES = 64;
std::string candidate_name_prefix(std::string_view name);

// A target path held for a download whose row is not stored yet. Every creation in this process
// that picks a target after it sees the path as taken, and so do creations that read the stored
// rows before this one's row was inserted, until they have picked theirs.
class TargetReservation {
 public:
  TargetReservation(TargetReservation&& other) noexcept;
  TargetReservation& operator=(TargetReservation&& other) noexcept;
  TargetReservation(const TargetReservation&) = delete;
  TargetReservation& operator=(const TargetReservation&) = delete;
  ~TargetReservation();  // releases the target; without row_inserted() it is free again at once

  const std::filesystem::path& path() const { return path_; }
  // The row that holds the path is in the store; call before the reservation is dropped.
  void row_inserted() { inserted_ = true; }

 private:
  friend Result<TargetReservation> reserve_unique_destination(const std::filesystem::path&,
                                                              const std::filesystem::path&, std::string_view);
  explicit TargetReservation(std::uint64_t ticket) : ticket_(ticket) {}
  void release();

  std::uint64_t ticket_ = 0;  // 0: moved from
  std::filesystem::path path_;
  bool inserted_ = false;
};

// `unique_destination` of the folder and name that also avoids the save path of every stored
// download and every target reserved by a creation in progress. Fails only when the stored rows
// cannot be read.
Result<TargetReservation> reserve_unique_destination(const std::filesystem::path& db_path,
                                                     const std::filesystem::path& folder,
                                                     std::string_view name);

}  // namespace tvl::engine
