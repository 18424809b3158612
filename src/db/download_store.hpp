#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tvl::db {

// One row of the table `downloads`; field order is also JSON key and column order.
struct DownloadRecord {
  std::string id;
  std::string url;
  std::string filename;
  std::string save_path;
  std::string category = "Other";
  std::string status;
  std::optional<std::uint64_t> total_size;
  std::uint64_t downloaded = 0;
  std::uint64_t speed_bps = 0;
  std::uint64_t connections = 1;
  bool accept_ranges = false;
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;

  bool operator==(const DownloadRecord&) const = default;
};

using std::filesystem::path;

Status init_download_store(const path& db_path);
Status reset_interrupted_downloads(const path& db_path);
Result<std::optional<DownloadRecord>> load_download(const path& db_path, const std::string& id);
Result<std::vector<DownloadRecord>> load_all_downloads(const path& db_path);
// The rows whose status is one of `statuses`, in the list's order; the others are not read.
Result<std::vector<DownloadRecord>> load_downloads_with_status(const path& db_path,
                                                               std::span<const std::string_view> statuses);
// What the scheduler weighs of a queued row: where its part files lie and how they are planned.
struct QueuedDownload {
  std::string id;
  std::string save_path;
  std::optional<std::uint64_t> total_size;
  std::uint64_t connections = 1;
  bool accept_ranges = false;

  bool operator==(const QueuedDownload&) const = default;
};
// The `queued` rows, oldest first (the list's order reversed); read as the records are. Kept in
// small blocks: a pass after every run task's end would otherwise leave a block of this size
// behind in the arena of every thread that ran one.
Result<std::deque<QueuedDownload>> load_queued_downloads(const path& db_path);
// Whether some row has the status; only its index is read.
Result<bool> any_download_with_status(const path& db_path, std::string_view status);
// The `paused` and `failed` rows with ranges whose size is `total_size`, in the list's order: the
// rows a fresh link of that size may continue.
Result<std::vector<DownloadRecord>> load_reattach_candidates(const path& db_path, std::uint64_t total_size);
// Ids and save paths of the rows whose file name (the save path's last part), ASCII lower-cased,
// begins with `prefix` lower-cased or is a non-empty beginning of it: every row whose target a
// name beginning with `prefix` may meet, also as a part or temporary file.
Result<std::vector<std::pair<std::string, std::string>>> load_save_paths_by_name(const path& db_path,
                                                                                 std::string_view prefix);
// Every stored download in the list's order, as the compact JSON array of their serialized
// records, written straight from the rows. A long history is written without ever holding it as
// records or as a JSON value.
Result<std::string> write_all_downloads_json(const path& db_path);
// `validator` names the version of the file the download fetches (see load_download_validator),
// `content_encoding` the coding it is stored in on the server (see load_download_encoding),
// `other_validator` the version as named by the validator of the other kind beside it.
Status insert_download(const path& db_path, const DownloadRecord& record,
                       const std::optional<std::string>& validator = std::nullopt,
                       const std::optional<std::string>& content_encoding = std::nullopt,
                       const std::optional<std::string>& other_validator = std::nullopt);
Status update_download_state(const path& db_path, const std::string& id, const std::string& status,
                             std::uint64_t downloaded, std::uint64_t speed_bps,
                             const std::optional<std::string>& error);
Status set_download_status(const path& db_path, const std::string& id, const std::string& status,
                           const std::optional<std::string>& error);
// The JSON texts of records (serialize_download_record), kept in blocks of many records each:
// thousands of them cost a few allocations, not thousands. The blocks stay below the size that the
// allocator maps on its own: blocks of that size, once freed, would make it keep that much in the
// arena of every thread.
class RecordTexts {
 public:
  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view operator[](std::size_t i) const;

  void append(const DownloadRecord& record);

 private:
  struct Span {
    std::size_t block;
    std::size_t begin;
    std::size_t end;
  };
  std::deque<std::string> blocks_;
  std::deque<Span> spans_;
  std::string scratch_;
};

// The status change of many rows at once: reads the rows whose status is one of `statuses`, in the
// list's order, asks `choose` about each in that order, and writes each chosen row as
// set_download_status does, all in one transaction that holds the write lock from the read to the
// commit, so that no other writer changes a row between the two. Gives back the chosen records as
// written. On an error nothing is written.
Result<RecordTexts> set_status_of_rows(const path& db_path, std::span<const std::string_view> statuses,
                                       const std::string& status, const std::optional<std::string>& error,
                                       const std::function<bool(const DownloadRecord&)>& choose);
Status update_download_save_path(const path& db_path, const std::string& id, const std::string& save_path);
// Save path and file name together, for a completed file that had to take another name.
Status update_download_target(const path& db_path, const std::string& id, const std::string& save_path,
                              const std::string& filename);
// Queues the download again with a new link; a validator given replaces the stored one, and
// `other_validator` (which may be none) the stored other one with it.
Status update_download_source(const path& db_path, const std::string& id, const std::string& url,
                              std::optional<std::uint64_t> total_size, bool accept_ranges,
                              const std::optional<std::string>& validator = std::nullopt,
                              const std::optional<std::string>& other_validator = std::nullopt);
// The version of the file that the download's part files hold, as the server named it when the
// download was made (a strong ETag with its quotes, else a Last-Modified date, else a weak ETag),
// or as the first answer named it for a row made without one; nothing for rows of older stores,
// servers that name none, and a missing row. Kept apart from the record,
// which is what the front end sees.
Result<std::optional<std::string>> load_download_validator(const path& db_path, const std::string& id);
// The validator of the other kind that the answer naming the row's validator named beside it: the
// Last-Modified date beside a strong ETag, the weak ETag beside a date. Nothing when it named one
// kind only, for rows of older stores and a missing row.
Result<std::optional<std::string>> load_download_other_validator(const path& db_path, const std::string& id);
// Gives a row that has no validator yet the first one an answer named; one it has stays.
Status adopt_download_validator(const path& db_path, const std::string& id, const std::string& validator);
// The Content-Encoding (lower case) that the server stores the download's file in, as the probe
// saw it; nothing for the file's plain bytes, rows of older stores and a missing row.
Result<std::optional<std::string>> load_download_encoding(const path& db_path, const std::string& id);
Status update_download_connections(const path& db_path, const std::string& id, std::uint64_t connections);
Status delete_download_row(const path& db_path, const std::string& id);

// The file a run gave (or is about to give) its final name: that name and the file's identity.
// Written before the rename, so that a start after a crash can tell whether the rename happened,
// and kept afterwards, so that the program knows the finished file as its own.
struct PlacedFile {
  std::string path;
  std::string identity;
  // While the placement is under way (recorded, the row not yet completed): the save path whose
  // part files were joined into the file. The row may already name the file's other name while
  // those parts are being deleted.
  std::optional<std::string> parts_path{};

  bool operator==(const PlacedFile&) const = default;
};
Status record_placed_file(const path& db_path, const std::string& id, const PlacedFile& placed);
// None when the row is missing or holds no placed file (rows of earlier versions).
Result<std::optional<PlacedFile>> load_placed_file(const path& db_path, const std::string& id);
// A moved download's new save path and, in the same statement, its placed file's new place and
// identity (none: the placed file stays as it is). The placement under way, if any, is left alone.
Status update_download_place(const path& db_path, const std::string& id, const std::string& save_path,
                             const std::optional<PlacedFile>& placed);
// Ids and placed files of the rows left `finalizing` with a placed file recorded: in the middle of
// a placement (with its parts' place), or with none known (rows of earlier versions, which did not
// record it, and runs that had not begun placing their file yet).
Result<std::vector<std::pair<std::string, PlacedFile>>> load_finalizing_placements(const path& db_path);
// The row reads `completed` with the placed file as its target and its placement ends, in one
// statement.
Status complete_placed_download(const path& db_path, const std::string& id, const std::string& save_path,
                                const std::string& filename, std::uint64_t downloaded);
// The placement is no longer under way; the placed file stays known.
Status end_placement(const path& db_path, const std::string& id);

// Compact JSON object with the fourteen keys in table order: the form of every event and reply
// that carries a record.
std::string serialize_download_record(const DownloadRecord& record);

using tvl::now_rfc3339;

}  // namespace tvl::db
