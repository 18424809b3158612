#include "engine/move_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/test_hold.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/user_folder.hpp"
#include "engine/control.hpp"
#include "engine/destinations.hpp"
#include "engine/scheduler.hpp"
#include "engine/segments.hpp"
#include "platform/private_files.hpp"

namespace tvl::engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using MoveList = std::vector<std::pair<fs::path, fs::path>>;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// An error while looking counts as "not there".
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool can_examine(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Through a buffer where the kernel cannot copy between the two file systems.
constexpr std::size_t MOVE_COPY_BUFFER_BYTES = std::size_t{1} << 20;

// The copy fallback's error when the copy is not as long as its source.
std::string short_copy_message(std::uint64_t copied, std::uint64_t length) {
  return "copied " + std::to_string(copied) + " of " + std::to_string(length) + " bytes";
}

// Copies into a target that must not exist yet; `created` tells whether the target is ours to
// delete. The copy is on disk, and as long as its source, before this returns, since the source
// is deleted next. Returns the copy's identity.
Result<FileIdentity> copy_into_new_file(const fs::path& source, const fs::path& target, bool& created) {
  created = false;
  // A link or a FIFO that took a download file's name is neither followed nor waited for.
  auto opened = files::open_regular(source, O_RDONLY);
  if (!opened) return fail(opened.error().message());
  const UniqueFd in = std::move(*opened);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(last_error().message());
  auto made = files::open_regular(target, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
  if (!made) return fail(made.error().message());
  UniqueFd out = std::move(*made);
  created = true;
  // The creation mask must not narrow who may read the moved file.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(last_error().message());
  files::CopyBuffer buffer(MOVE_COPY_BUFFER_BYTES);
  const auto copied = files::copy_whole(in.get(), out.get(), buffer);
  if (!copied) return fail(copied.error().code.message());
  if (!copied->whole()) return fail(short_copy_message(copied->copied, copied->length));
  if (::fsync(out.get()) != 0) return fail(last_error().message());
  struct stat copy {};
  if (::fstat(out.get(), &copy) != 0) return fail(last_error().message());
  if (int err = out.close(); err != 0) return fail(std::error_code(err, std::generic_category()).message());
  return FileIdentity::of(copy);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Location of a path: letter case belongs to a name on this platform, so only the spelling is
// made regular ("." parts, doubled and trailing slashes).
std::string location_key(const fs::path& p) {
  std::string key = text::to_utf8_lossy(p.lexically_normal().string());
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Also one place when the folders are one under two spellings (a link to the folder, say).
bool same_location(const fs::path& old_path, const fs::path& new_path) {
  if (location_key(old_path) == location_key(new_path)) return true;
  if (old_path.filename() != new_path.filename()) return false;
  fs::path old_folder = old_path.parent_path();
  if (old_folder.empty()) old_folder = ".";
  std::error_code ec;
  return fs::equivalent(old_folder, new_path.parent_path(), ec) && !ec;
}

Result<MoveList> build_move_list(const fs::path& old_path, const fs::path& new_path) {
  MoveList list;
  if (exists_quietly(old_path)) list.emplace_back(old_path, new_path);
  const fs::path old_temp = temp_file_path(old_path.string());
  if (exists_quietly(old_temp)) list.emplace_back(old_temp, temp_file_path(new_path.string()));

  const fs::path folder = old_path.parent_path();
  const std::string old_name = old_path.filename().string();
  const std::string new_name = new_path.filename().string();
  bool listed = false;
  if (!folder.empty() && exists_quietly(folder) && text::is_valid_utf8(old_name) &&
      text::is_valid_utf8(new_name)) {
    const std::string old_prefix = old_name + std::string(PART_FILE_INFIX);
    const std::string new_prefix = new_name + std::string(PART_FILE_INFIX);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const std::string name = text::to_utf8_lossy(it->path().filename().string());
      if (name.starts_with(old_prefix))
        list.emplace_back(it->path(), new_path.parent_path() / (new_prefix + name.substr(old_prefix.size())));
    }
    if (ec) return fail(ec.message());
    listed = true;
  }
  if (listed && list.size() >= 2)
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  return list;
}

// A stored name that is not one plain component would place the file outside the destination.
bool plain_file_name(const std::string& name) {
  const fs::path p(name);
  return !name.empty() && name != "." && name != ".." && p.filename() == p && !p.has_root_path();
}

std::string path_text(const fs::path& p) {
  return text::to_utf8_lossy(p.string());
}

// One entry of STRANDED_FILES_PREFIX's list: the file, where it belongs and why it is not there.
std::string stranded_entry(const fs::path& where, const fs::path& belongs, std::string_view why) {
  return path_text(where) + " (its place is " + path_text(belongs) + ": " + std::string(why) + ")";
}

using PairMover = std::function<Status(const fs::path& source, const fs::path& target)>;

// Puts moved files back, last moved first. Returns, for each file that could not go back, where it
// remains and where it belongs.
std::vector<std::string> put_back(const MoveList& moved, const PairMover& move_file) {
  std::vector<std::string> stranded;
  for (auto it = moved.rbegin(); it != moved.rend(); ++it)
    if (auto back = move_file(it->second, it->first); !back)
      stranded.push_back(stranded_entry(it->second, it->first, back.error().outer()));
  return stranded;
}

std::string stranded_message(const std::vector<std::string>& stranded) {
  std::string message(STRANDED_FILES_PREFIX);
  for (std::size_t i = 0; i < stranded.size(); ++i) message += (i ? "; " : "") + stranded[i];
  return message;
}

// The note of a move in progress: what the download gets back and which files go where, so that
// a start after an interruption can finish the story.
struct MoveJournal {
  std::string status;
  std::optional<std::string> error;
  std::string new_path;
  MoveList files;
  // Files could not be put back after a failure: the next start tries again, whatever the status.
  bool stranded = false;
  // The identity that the record of the download's finished file takes with the row's place. While
  // that file is the download's own, the identity it has now: a copy's before its source goes.
  // None: the record stays as it is.
  std::optional<std::string> final_identity{};
};

fs::path journal_path(const fs::path& db_path, const std::string& id) {
  // Ids are texts of any kind; the note's name must be one plain file name.
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name;
  for (const unsigned char c : id) {
    name += HEX[c >> 4];
    name += HEX[c & 15];
  }
  return db_path.parent_path() / std::string(MOVE_JOURNAL_FOLDER) / (name + ".json");
}

// Written whole under another name and renamed, so a reader finds either note whole.
Status write_journal(const fs::path& db_path, const std::string& id, const MoveJournal& journal) {
  json::Json j = json::Json::object();
  j["id"] = text::to_utf8_lossy(id);
  j["status"] = journal.status;
  j["error"] = journal.error ? json::Json(text::to_utf8_lossy(*journal.error)) : json::Json(nullptr);
  j["new_path"] = journal.new_path;
  json::Json files = json::Json::array();
  for (const auto& [source, target] : journal.files)
    files.push_back(json::Json::array({path_text(source), path_text(target)}));
  j["files"] = std::move(files);
  if (journal.stranded) j["stranded"] = true;
  if (journal.final_identity) j["final_identity"] = *journal.final_identity;
  const std::string bytes = json::dump_compact(j);

  const fs::path note = journal_path(db_path, id);
  if (auto made = platform::create_private_folders(note.parent_path()); !made)
    return fail(std::move(made.error()).context(std::string(MOVE_JOURNAL_MESSAGE)));
  const files::ReplacePolicy policy{.mode = platform::PRIVATE_FILE_MODE, .durable = true};
  if (const auto failure = files::replace_file(note, bytes, policy))
    return fail(Error(failure.message()).context(std::string(MOVE_JOURNAL_MESSAGE)));
  return {};
}

void remove_journal(const fs::path& db_path, const std::string& id) {
  remove_quietly(journal_path(db_path, id));
}

// The row's status before the move, and what it gets back afterwards.
struct Restore {
  bool was_active = false;
  std::string first_status;
  std::string status;
  std::optional<std::string> error;
};

// The scheduler is called by the move once the id has left `moving_ids`.
void restore_status(const AppState& state, const std::string& id, const Restore& restore) {
  (void)db::set_download_status(state.db_path, id, restore.status, restore.error);
  emit_download_updated(state, id);
}

// A download stops only when its run task has left `active`.
Status wait_for_run_task(const AppState& state, const std::string& id, const Restore& restore,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!state.active->contains(id)) return {};
    if (Clock::now() >= deadline) {
      restore_status(state, id, restore);
      return fail(std::string(WORKERS_DID_NOT_STOP_MESSAGE));
    }
    std::this_thread::sleep_for(MOVE_STOP_POLL);
  }
}

// Beyond the targets of the list and the names their copies take, the new place must hold neither
// a file of the download's name nor its part or temporary files, and no other download's row may
// hold it: the download would later overwrite that file when it completes, or share its files with
// the other one.
Status check_conflicts(const AppState& state, const std::string& id, const fs::path& new_path,
                       const MoveList& list) {
  for (const auto& [source, target] : list) {
    if (source == target) continue;
    for (const fs::path& taken : {target, move_copy_path(target)})
      if (exists_quietly(taken)) return fail(std::string(DESTINATION_CONTAINS_PREFIX) + taken.string());
  }
  std::string name = new_path.filename().string();
  if (name.size() > NAME_PREFIX_BYTES) name.resize(NAME_PREFIX_BYTES);
  TVL_TRY_ASSIGN(const auto rows, db::load_save_paths_by_name(state.db_path, name));
  ReservedTargets others;
  for (const auto& [row_id, save_path] : rows)
    if (row_id != id) others.add(save_path);
  if (destination_taken(new_path, others))
    return fail(std::string(DESTINATION_CONTAINS_PREFIX) + new_path.string());
  return {};
}

// What the record of the download's finished file becomes when the row moves. The file at the old
// place is the download's own when it has the recorded identity, whatever place the record names
// (earlier versions left the record behind when they moved a download): the record then follows
// the file. A record of a file that is no longer the program's own follows the row with its
// identity, which names no file there, so that the file the user put there never counts as the
// download's. A record elsewhere stays as it is.
struct FinishedFile {
  bool own = false;
  std::optional<std::string> record_identity;
};

FinishedFile finished_file_of(const std::optional<db::PlacedFile>& placed, const fs::path& old_path) {
  if (!placed) return {};
  const auto identity = file_identity(old_path);
  const bool own = identity && identity->text() == placed->identity;
  if (!own && fs::path(placed->path) != old_path) return {};
  return {.own = own, .record_identity = placed->identity};
}

// Steps from the second read of the row on; the caller restores the status when they fail.
// Files that cannot be put back set `stranded`: the row then stays `moving` and its note stays for
// the next start to finish, and the error says which files remain where.
Result<db::DownloadRecord> move_files_and_row(const AppState& state, const std::string& id,
                                              const fs::path& destination, const Restore& restore,
                                              const MoveOptions& options, bool& stranded) {
  TVL_TRY_ASSIGN(const auto row, db::load_download(state.db_path, id));
  if (!row) return fail(std::string(MOVE_NOT_FOUND_MESSAGE));
  if (!plain_file_name(row->filename)) return fail(std::string(INVALID_FILE_NAME_PREFIX) + row->filename);
  const fs::path old_path(row->save_path);
  const fs::path new_path = destination / row->filename;

  if (!same_location(old_path, new_path)) {
    TVL_TRY_ASSIGN(const auto list, build_move_list(old_path, new_path));
    if (list.empty() && row->downloaded != 0)
      return fail(std::string(PARTS_MISSING_PREFIX) + old_path.string());
    if (restore.first_status == STATUS_COMPLETED && !can_examine(old_path))
      return fail(std::string(COMPLETED_FILE_GONE_PREFIX) + old_path.string());
    TVL_TRY(check_conflicts(state, id, new_path, list));
    TVL_TRY_ASSIGN(const auto placed, db::load_placed_file(state.db_path, id));
    const FinishedFile finished = finished_file_of(placed, old_path);
    MoveJournal journal{restore.status, restore.error, path_text(new_path), list};
    journal.final_identity = finished.record_identity;
    TVL_TRY(write_journal(state.db_path, id, journal));
    hold_for_tests("move-noted");

    // Moves one file, there (through the tests' mover, if any) or back. While the finished file is
    // the download's own, the identity its copy takes goes into the note before the source goes,
    // and into `own_identity` once it has moved.
    std::optional<std::string> own_identity = finished.own ? finished.record_identity : std::nullopt;
    const auto move_file = [&](const fs::path& from, const fs::path& to, bool there) -> Status {
      const bool tracked = own_identity && (from == old_path || to == old_path);
      std::optional<std::string> copied;
      OnCopyPlaced note;
      if (tracked) {
        note = [&](const FileIdentity& copy) -> Status {
          copied = copy.text();
          journal.final_identity = copied;
          return write_journal(state.db_path, id, journal);
        };
      }
      Status s =
          there && options.move_file ? options.move_file(from, to, note) : move_one_file(from, to, {}, note);
      if (s && copied) own_identity = copied;
      if (tracked) journal.final_identity = own_identity;
      return s;
    };

    MoveList moved;
    const auto undo = [&](Error error) -> Result<db::DownloadRecord> {
      const std::vector<std::string> left = put_back(
          moved, [&](const fs::path& from, const fs::path& to) { return move_file(from, to, false); });
      if (left.empty()) {
        // Put back as a copy, the download's own file has another identity than its record.
        if (own_identity && own_identity != finished.record_identity)
          (void)db::record_placed_file(state.db_path, id,
                                       {.path = row->save_path, .identity = *own_identity});
        return fail(std::move(error));
      }
      stranded = true;
      journal.stranded = true;
      (void)write_journal(state.db_path, id, journal);
      return fail(std::move(error).context(stranded_message(left)));
    };
    for (const auto& pair : list) {
      if (Status s = move_file(pair.first, pair.second, true); !s)
        return undo(std::move(s.error()).context(std::string(MOVE_FILES_MESSAGE)));
      moved.push_back(pair);
      hold_for_tests("move-file-moved");
    }
    hold_for_tests("move-moved");
    std::optional<db::PlacedFile> record;
    if (journal.final_identity)
      record = db::PlacedFile{.path = path_text(new_path), .identity = *journal.final_identity};
    if (auto s = db::update_download_place(state.db_path, id, path_text(new_path), record); !s)
      return undo(std::move(s.error()).context(std::string(UPDATE_DESTINATION_MESSAGE)));
    hold_for_tests("move-row-updated");
  }

  TVL_TRY(db::set_download_status(state.db_path, id, restore.status, restore.error));
  emit_download_updated(state, id);
  TVL_TRY_ASSIGN(auto final_row, db::load_download(state.db_path, id));
  if (!final_row) return fail(std::string(MOVE_NOT_FOUND_MESSAGE));
  return std::move(*final_row);
}

Result<db::DownloadRecord> relocate_guarded(const AppState& state, const std::string& id,
                                            std::string_view save_dir, const MoveOptions& options,
                                            bool& reschedule, bool& stranded) {
  const std::string_view trimmed = text::trim_unicode_space(save_dir);
  if (trimmed.empty()) return fail(std::string(CHOOSE_DESTINATION_MESSAGE));
  TVL_TRY(check_user_folder(trimmed, state.data_dir, MOVE_TARGET_WHAT));
  const fs::path destination{std::string(trimmed)};

  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return fail(Error(ec.message()).context(std::string(CREATE_DESTINATION_PREFIX) + destination.string()));
  if (!fs::is_directory(destination, ec))
    return fail(std::string(NOT_A_FOLDER_PREFIX) + destination.string());

  TVL_TRY_ASSIGN(const auto row, db::load_download(state.db_path, id));
  if (!row) return fail(std::string(MOVE_NOT_FOUND_MESSAGE));
  if (row->status == STATUS_MOVING) return fail(std::string(ALREADY_MOVING_MESSAGE));
  if (row->status == STATUS_FINALIZING) return fail(std::string(MOVE_FINALIZING_MESSAGE));

  Restore restore;
  restore.first_status = row->status;
  restore.was_active =
      row->status == STATUS_QUEUED || row->status == STATUS_PROBING || row->status == STATUS_DOWNLOADING;
  restore.status = restore.was_active ? std::string(STATUS_QUEUED) : row->status;
  if (row->status == STATUS_FAILED) restore.error = row->error;
  reschedule = restore.was_active;

  if (restore.was_active) {
    // A run that began assembling since the row was read refuses the pause: the move says why
    // in its own words.
    if (auto paused = pause_one_download(state, id); !paused) {
      if (paused.error().outer() == PAUSE_FINALIZING_MESSAGE)
        return fail(std::string(MOVE_FINALIZING_MESSAGE));
      return fail(std::move(paused.error()));
    }
  }
  // A download paused or cancelled just before may still have its run task winding down; its
  // workers must not be writing while the files move.
  if (restore.was_active || state.active->contains(id))
    TVL_TRY(wait_for_run_task(state, id, restore, options.stop_timeout));

  TVL_TRY(write_journal(state.db_path, id, MoveJournal{restore.status, restore.error, "", {}}));
  TVL_TRY(db::set_download_status(state.db_path, id, std::string(STATUS_MOVING), std::nullopt));
  emit_download_updated(state, id);

  auto moved = move_files_and_row(state, id, destination, restore, options, stranded);
  if (!moved && stranded) {
    // Neither place holds the download whole: it stays `moving`, with the reason, until a start
    // has put its files back.
    reschedule = false;
    (void)db::set_download_status(state.db_path, id, std::string(STATUS_MOVING), moved.error().outer());
    emit_download_updated(state, id);
  } else if (!moved) {
    restore_status(state, id, restore);
  }
  return moved;
}

}  // namespace

Status move_one_file(const fs::path& source, const fs::path& target, const Renamer& rename,
                     const OnCopyPlaced& placed) {
  if (source == target) return {};
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const std::error_code rename_error =
      rename ? rename(source, target) : rename_without_replacing(source, target);
  if (!rename_error) return {};

  const auto failed = [&](std::string_view copy_error) {
    return fail("could not move " + source.string() + " to " + target.string() +
                " (rename: " + rename_error.message() + "; copy fallback: " + std::string(copy_error) + ")");
  };
  // The copy is made under a name of the program's own and takes the real name only when whole,
  // so an interruption never leaves a truncated file under the real name.
  // A file under the copy's name is not ours to delete (start-up clears our own leftovers): the
  // exclusive create refuses it.
  const fs::path partial = move_copy_path(target);
  bool created = false;
  auto copy = copy_into_new_file(source, partial, created);
  if (copy) {
    if (const std::error_code taken = rename_without_replacing(partial, target)) copy = fail(taken.message());
  }
  if (!copy) {
    if (created) remove_quietly(partial);
    return failed(copy.error().outer());
  }
  // Until the source goes, a start after an interruption finds both whole and keeps the source.
  if (placed) {
    if (auto told = placed(*copy); !told) {
      remove_quietly(target);
      return failed(told.error().outer());
    }
  }
  hold_for_tests("move-copied");
  // A source that is already gone leaves the copy as the only one, so it stays.
  std::error_code remove_error;
  fs::remove(source, remove_error);
  if (remove_error) {
    remove_quietly(target);
    return fail("copied " + source.string() +
                " but could not remove the original: " + remove_error.message());
  }
  return {};
}

fs::path move_copy_path(const fs::path& target) {
  return fs::path(target.string() + std::string(MOVE_COPY_SUFFIX));
}

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && !ec;
}

// A note lists a download's few files; one this large was not written by a move.
constexpr std::size_t MAX_JOURNAL_BYTES = 4 * 1024 * 1024;

Result<MoveJournal> read_journal(const fs::path& note, std::string& id) {
  // A FIFO or a device under the note's name is not read: it would block or never end.
  auto read = platform::read_regular_file(note, MAX_JOURNAL_BYTES);
  if (!read) return fail("cannot read " + note.string() + ": " + read.error().outer());
  const std::string bytes = std::move(*read);
  TVL_TRY_ASSIGN(const json::Json j, json::parse_strict(bytes));
  if (!j.is_object()) return fail("not an object");
  auto field = [&](const char* key) -> const json::Json& {
    static const json::Json absent;
    auto it = j.find(key);
    return it == j.end() ? absent : *it;
  };
  TVL_TRY_ASSIGN(id, json::read_string(field("id"), "id"));
  MoveJournal journal;
  TVL_TRY_ASSIGN(journal.status, json::read_string(field("status"), "status"));
  if (!field("error").is_null()) {
    TVL_TRY_ASSIGN(journal.error, json::read_string(field("error"), "error"));
  }
  TVL_TRY_ASSIGN(journal.new_path, json::read_string(field("new_path"), "new_path"));
  if (!field("stranded").is_null()) {
    if (!field("stranded").is_boolean()) return fail("bad stranded");
    journal.stranded = field("stranded").get<bool>();
  }
  if (!field("final_identity").is_null()) {
    TVL_TRY_ASSIGN(journal.final_identity, json::read_string(field("final_identity"), "final_identity"));
  }
  if (!field("files").is_array()) return fail("no files");
  for (const auto& pair : field("files")) {
    if (!pair.is_array() || pair.size() != 2) return fail("bad file pair");
    TVL_TRY_ASSIGN(const std::string source, json::read_string(pair[0], "source"));
    TVL_TRY_ASSIGN(const std::string target, json::read_string(pair[1], "target"));
    journal.files.emplace_back(source, target);
  }
  return journal;
}

// A note is acted on only when it is one this program could have written for the row: its own
// name, a status a move gives back, and pairs that each take one of the download's own files (the
// file, its temporary or part files) from one folder to the same name in the new one.
Status check_journal(const fs::path& db_path, const fs::path& note, const std::string& id,
                     const MoveJournal& journal, const std::optional<db::DownloadRecord>& row) {
  if (journal_path(db_path, id).filename() != note.filename())
    return fail("the note " + note.string() + " is not named after its download " + id);
  if (journal.status != STATUS_QUEUED && journal.status != STATUS_PAUSED &&
      journal.status != STATUS_CANCELLED && journal.status != STATUS_FAILED &&
      journal.status != STATUS_COMPLETED)
    return fail("the note " + note.string() + " gives back the status " + journal.status);
  // The form FileIdentity::text writes.
  if (journal.final_identity &&
      (journal.final_identity->empty() || journal.final_identity->size() > 100 ||
       journal.final_identity->find_first_not_of("0123456789:.-") != std::string::npos))
    return fail("the note " + note.string() + " names no file identity: " + *journal.final_identity);
  if (journal.files.empty()) return {};
  const fs::path new_path(journal.new_path);
  const std::string name = new_path.filename().string();
  const fs::path from = journal.files.front().first.parent_path();
  const auto own_file = [&](const fs::path& source, const fs::path& target) {
    const std::string file = source.filename().string();
    const bool family = file == name || file == name + std::string(TEMP_FILE_SUFFIX) ||
                        (file.starts_with(name + std::string(PART_FILE_INFIX)) &&
                         file.size() > name.size() + PART_FILE_INFIX.size());
    return family && target.filename() == source.filename() && source.parent_path() == from &&
           target.parent_path() == new_path.parent_path();
  };
  const bool fits = new_path.is_absolute() && plain_file_name(name) && (!row || row->filename == name) &&
                    (!row || row->save_path == journal.new_path || fs::path(row->save_path) == from / name) &&
                    std::all_of(journal.files.begin(), journal.files.end(),
                                [&](const auto& pair) { return own_file(pair.first, pair.second); });
  if (!fits) return fail("the note " + note.string() + " names files that are not the download's own");
  return {};
}

bool has_identity(const fs::path& p, const std::optional<std::string>& identity) {
  if (!identity) return false;
  const auto at = file_identity(p);
  return at && at->text() == *identity;
}

std::uint64_t size_or_max(const fs::path& p) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(p, ec);
  return ec ? std::numeric_limits<std::uint64_t>::max() : size;
}

// Returns the files that stay in the wrong place; the note is then kept.
std::vector<std::string> recover_move(const fs::path& db_path, const std::string& id,
                                      const MoveJournal& journal) {
  // Copies cut short hold nothing that is not still at its source. A copy cut short on its way
  // back stands beside the place its file left.
  for (const auto& [source, target] : journal.files) {
    if (regular_file(move_copy_path(target))) remove_quietly(move_copy_path(target));
    if (!exists_quietly(source) && regular_file(target) && regular_file(move_copy_path(source)) &&
        size_or_max(move_copy_path(source)) <= size_or_max(target))
      remove_quietly(move_copy_path(source));
  }

  auto row = db::load_download(db_path, id);
  if (!row || !*row) return {};                                         // gone
  if ((*row)->status != STATUS_MOVING && !journal.stranded) return {};  // the move had ended

  const auto moved = [](const std::pair<fs::path, fs::path>& p) {
    return !exists_quietly(p.first) && regular_file(p.second);
  };
  const fs::path new_path(journal.new_path);
  if (!journal.files.empty() && std::all_of(journal.files.begin(), journal.files.end(), moved)) {
    // Only the row was left to follow the files.
    std::optional<db::PlacedFile> record;
    if (journal.final_identity)
      record = db::PlacedFile{.path = journal.new_path, .identity = *journal.final_identity};
    (void)db::update_download_place(db_path, id, journal.new_path, record);
  } else if (!journal.files.empty()) {
    // Part of the way: everything goes back to where the files came from. The note follows the
    // identity of the download's own finished file as it is copied back.
    MoveJournal kept = journal;
    const fs::path old_path = journal.files.front().first.parent_path() / new_path.filename();
    std::vector<std::string> stranded;
    for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
      const auto& [source, target] = *it;
      const bool own = source == old_path && has_identity(target, kept.final_identity);
      if (moved(*it)) {
        OnCopyPlaced note;
        if (own) {
          note = [&](const FileIdentity& copy) -> Status {
            kept.final_identity = copy.text();
            return write_journal(db_path, id, kept);
          };
        }
        if (auto back = move_one_file(target, source, {}, note); !back)
          stranded.push_back(stranded_entry(target, source, back.error().outer()));
      } else if (regular_file(source) && regular_file(target)) {
        // A whole copy whose original was not deleted yet; the target did not exist before. Any
        // other file at the source is not the download's: ours stays where it is.
        std::error_code a, b;
        if (fs::file_size(source, a) == fs::file_size(target, b) && !a && !b) {
          // Cut short on its way back, the copy at the source is the one that stays.
          if (own) kept.final_identity = file_identity(source).transform(&FileIdentity::text);
          remove_quietly(target);
        } else {
          stranded.push_back(stranded_entry(target, source, "another file is there"));
        }
      }
    }
    if (!stranded.empty()) {
      // Marked, so that later starts try again after the row has been reset.
      kept.stranded = true;
      (void)write_journal(db_path, id, kept);
      return stranded;
    }
    const bool row_there = fs::path((*row)->save_path) == old_path;
    const std::string place = row_there ? (*row)->save_path : path_text(old_path);
    std::optional<db::PlacedFile> record;
    if (has_identity(old_path, kept.final_identity))
      record = db::PlacedFile{.path = place, .identity = *kept.final_identity};
    if (!row_there)
      (void)db::update_download_place(db_path, id, place, record);
    else if (record)
      (void)db::record_placed_file(db_path, id, *record);
  }
  (void)db::set_download_status(db_path, id, journal.status, journal.error);
  return {};
}

}  // namespace

std::vector<Error> recover_interrupted_moves(const fs::path& db_path) {
  std::vector<Error> problems;
  const fs::path folder = db_path.parent_path() / std::string(MOVE_JOURNAL_FOLDER);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return problems;
  std::vector<fs::path> notes;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    notes.push_back(it->path());
  }
  for (const auto& note : notes) {
    if (note.extension() == ".json" && regular_file(note)) {
      std::string id;
      if (auto journal = read_journal(note, id)) {
        auto row = db::load_download(db_path, id);
        if (!row) {
          problems.push_back(std::move(row.error()));
          continue;
        }
        if (auto fits = check_journal(db_path, note, id, *journal, *row); !fits) {
          // Left where it is, untouched, for someone to look at.
          problems.push_back(std::move(fits.error()));
          continue;
        }
        if (auto left = recover_move(db_path, id, *journal); !left.empty()) {
          // Kept, so that the next start tries again.
          problems.push_back(Error(stranded_message(left)));
          continue;
        }
      }
    }
    if (regular_file(note)) remove_quietly(note);
  }
  return problems;
}

Result<db::DownloadRecord> relocate_download(const AppState& state, const std::string& id,
                                             std::string_view save_dir, const MoveOptions& options) {
  if (!state.moving_ids->insert(id)) return fail(std::string(ALREADY_MOVING_MESSAGE));
  bool reschedule = false;
  bool stranded = false;
  auto moved = [&] {
    // Every way out of the move, a failure included, lets the id go again, except files that could
    // not be put back: the move is not over until a start has finished it, so no command may
    // start or change the download meanwhile.
    struct LeaveMoving {
      const AppState& state;
      const std::string& id;
      const bool& stranded;
      ~LeaveMoving() {
        if (!stranded) state.moving_ids->remove(id);
      }
    } leave{state, id, stranded};
    auto result = relocate_guarded(state, id, save_dir, options, reschedule, stranded);
    // The move has ended, its status given back: nothing is left for a later start to finish.
    if (!stranded) remove_journal(state.db_path, id);
    return result;
  }();
  // Only now may the scheduler start it: it starts no download that is being moved.
  if (reschedule) schedule_queued_downloads(state);
  if (moved) {
    // The row as it stands after the restart, if the scheduler made one.
    if (auto again = db::load_download(state.db_path, id); again && *again) return std::move(**again);
  }
  return moved;
}

}  // namespace tvl::engine
