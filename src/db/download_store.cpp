/*
 * Keeps download records in one SQLite table and reads and writes them for the rest of the
 * program. Each function that reaches the database opens its own connection to db_path for that
 * call alone, so no connection or statement is shared between calls. Only set_status_of_rows
 * groups its reads and its write in one write transaction. init_download_store creates the folder,
 * the table, the later columns and the indexes, and reset_interrupted_downloads turns rows left
 * mid-transfer into paused ones. Rows are read back through row_to_download, which checks each
 * column's type, and go out as JSON through append_record.
 */
#include "db/download_store.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <span>
#include <system_error>

#include "common/json.hpp"
#include "common/text.hpp"
#include "db/sqlite.hpp"
#include "platform/private_files.hpp"

namespace tvl::db {
namespace {

// Handed to every open as the busy timeout; each call opens its own connection and may find
// another holding the lock.
constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* CREATE_DATA_DIRECTORY_ERROR = "create TVL data directory";

constexpr const char* SCHEMA_BATCH = R"(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS downloads (
  id TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  filename TEXT NOT NULL,
  save_path TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT 'Other',
  status TEXT NOT NULL,
  total_size INTEGER,
  downloaded INTEGER NOT NULL DEFAULT 0,
  speed_bps INTEGER NOT NULL DEFAULT 0,
  connections INTEGER NOT NULL DEFAULT 1,
  accept_ranges INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)";

// Matters only for stores made before the category column; SCHEMA_BATCH already holds it for new
// tables.
constexpr const char* ADD_CATEGORY_COLUMN =
    "ALTER TABLE downloads ADD COLUMN category TEXT NOT NULL DEFAULT 'Other'";

// Columns added after the first layout; stores written before them read as holding nothing there.
// `validator` is the version of the file the download's bytes belong to (strong ETag or
// Last-Modified), NULL for servers that name none. `content_encoding` is the coding the server
// stores the file in, NULL for its plain bytes (all that stores before it knew).
// `other_validator` is the validator of the other kind the same answer named beside `validator`.
constexpr const char* ADDED_COLUMNS[] = {"validator",        "final_path", "final_identity",
                                         "content_encoding", "parts_path", "other_validator"};
constexpr const char* SELECT_VALIDATOR = "SELECT validator FROM downloads WHERE id=?1";
constexpr const char* SELECT_OTHER_VALIDATOR = "SELECT other_validator FROM downloads WHERE id=?1";
// Fills only an empty validator: one already stored is never replaced here, so the first version
// the bytes were tied to stays.
constexpr const char* ADOPT_VALIDATOR = "UPDATE downloads SET validator=?2 WHERE id=?1 AND validator IS NULL";
constexpr const char* SELECT_ENCODING = "SELECT content_encoding FROM downloads WHERE id=?1";

constexpr const char* RECORD_PLACED_FILE =
    "UPDATE downloads SET final_path=?2, final_identity=?3, parts_path=?4 WHERE id=?1";
constexpr const char* SELECT_PLACED_FILE =
    "SELECT final_path,final_identity,parts_path FROM downloads WHERE id=?1";
// Only rows left in the finalizing state with both placement columns set; rows whose columns hold
// other types are skipped by the reader.
constexpr const char* SELECT_FINALIZING_PLACEMENTS =
    "SELECT id,final_path,final_identity,parts_path FROM downloads WHERE status='finalizing' AND final_path "
    "IS NOT NULL AND final_identity IS NOT NULL";
// Finishing clears parts_path but leaves final_path and final_identity on the row.
constexpr const char* COMPLETE_PLACED =
    "UPDATE downloads SET status='completed', save_path=?2, filename=?3, downloaded=?4, speed_bps=0, "
    "error=NULL, updated_at=?5, parts_path=NULL WHERE id=?1";
// Clears only parts_path; status and the placed file's path and identity stay as they are.
constexpr const char* END_PLACEMENT = "UPDATE downloads SET parts_path=NULL WHERE id=?1";

// Every in-progress state becomes paused with its speed zeroed; completed, failed, paused and any
// other status are left alone.
constexpr const char* RESET_INTERRUPTED =
    "UPDATE downloads SET status='paused', speed_bps=0, updated_at=datetime('now') WHERE status IN "
    "('downloading','queued','probing','finalizing','moving')";

// The fourteen columns in the order row_to_download reads them by index and append_record writes
// them; these three must change together.
#define TVL_RECORD_COLUMNS                                                                               \
  "id,url,filename,save_path,category,status,total_size,downloaded,speed_bps,connections,accept_ranges," \
  "error,created_at,updated_at"

// Newest first. Equal stamps come later row first, which is also the order in which the list
// index reads them back, so that a filtered read keeps the list's order.
#define TVL_NEWEST_FIRST " ORDER BY created_at DESC, rowid DESC"
// Queue order: earliest created first, ties broken by rowid.
#define TVL_OLDEST_FIRST " ORDER BY created_at ASC, rowid ASC"

constexpr const char* SELECT_ONE = "SELECT " TVL_RECORD_COLUMNS " FROM downloads WHERE id=?1";

constexpr const char* SELECT_ALL = "SELECT " TVL_RECORD_COLUMNS "\n       FROM downloads" TVL_NEWEST_FIRST;

// Commands read the rows they need through indexes of their own, so that a long history of
// finished downloads costs them nothing. Each read names its index: without statistics the
// planner may prefer to walk the list index, which reads every row.
constexpr const char* STATUS_INDEX = "CREATE INDEX IF NOT EXISTS downloads_by_status ON downloads(status)";
constexpr const char* TOTAL_SIZE_INDEX =
    "CREATE INDEX IF NOT EXISTS downloads_by_total_size ON downloads(total_size)";
// The last part of the save path, ASCII lower-cased as target names are compared.
#define TVL_FILE_NAME_KEY "lower(replace(save_path, rtrim(save_path, replace(save_path, '/', '')), ''))"
// The key drops every byte up to the last '/'. The inner replace keeps the path's non-slash bytes,
// rtrim strips those from the end back to the last '/', and the outer replace removes that leading
// folder. For "/home/u/A.iso" the folder is "/home/u/" and the key "a.iso". Only '/' separates, so
// a back slash stays part of the name.
constexpr const char* FILE_NAME_INDEX =
    "CREATE INDEX IF NOT EXISTS downloads_by_file_name ON downloads(" TVL_FILE_NAME_KEY ")";

// Completed by a "(?1,...)" list from parameter_list, one parameter for each status.
constexpr std::string_view COUNT_WITH_STATUS =
    "SELECT count(*) FROM downloads INDEXED BY downloads_by_status WHERE status IN ";
// The record's columns, then its rowid.
constexpr std::string_view SELECT_WITH_STATUS =
    "SELECT " TVL_RECORD_COLUMNS ",rowid FROM downloads INDEXED BY downloads_by_status WHERE status IN ";
// Index of the rowid that SELECT_WITH_STATUS appends after the record's columns.
constexpr int RECORD_COLUMN_COUNT = 14;
constexpr const char* COUNT_QUEUED =
    "SELECT count(*) FROM downloads INDEXED BY downloads_by_status WHERE status='queued'";
// Oldest first, the order in which load_queued_downloads hands over the queue.
constexpr const char* SELECT_QUEUED =
    "SELECT id,save_path,total_size,connections,accept_ranges FROM downloads INDEXED BY downloads_by_status "
    "WHERE status='queued'" TVL_OLDEST_FIRST;
// Existence only: the first matching index entry ends the read.
constexpr const char* SELECT_ANY_WITH_STATUS =
    "SELECT 1 FROM downloads INDEXED BY downloads_by_status WHERE status=?1 LIMIT 1";

// Rows that a fresh link of the same size may continue: stopped, with ranges. A size of 0 also
// finds negative sizes, which read as 0.
constexpr const char* SELECT_SIZED_CANDIDATES = "SELECT " TVL_RECORD_COLUMNS
                                                " FROM downloads INDEXED BY downloads_by_total_size WHERE "
                                                "total_size=?1 AND status IN ('paused','failed') "
                                                "AND accept_ranges<>0" TVL_NEWEST_FIRST;
// A NULL size matches neither this query nor the sized one, so a row of unknown size is never a
// candidate.
constexpr const char* SELECT_EMPTY_CANDIDATES = "SELECT " TVL_RECORD_COLUMNS
                                                " FROM downloads INDEXED BY downloads_by_total_size WHERE "
                                                "total_size<=0 AND status IN ('paused','failed') "
                                                "AND accept_ranges<>0" TVL_NEWEST_FIRST;

// Each read repeats the index's expression word for word, because SQLite uses an index on an
// expression only for that same expression.
constexpr const char* SELECT_NAMES_FROM =
    "SELECT id,save_path FROM downloads INDEXED BY downloads_by_file_name WHERE " TVL_FILE_NAME_KEY
    ">=?1 AND " TVL_FILE_NAME_KEY "<?2";
// For a prefix with no upper bound; see load_save_paths_by_name.
constexpr const char* SELECT_NAMES_ABOVE =
    "SELECT id,save_path FROM downloads INDEXED BY downloads_by_file_name WHERE " TVL_FILE_NAME_KEY ">=?1";
// Followed by a parameter list holding each shorter beginning of the prefix.
constexpr std::string_view SELECT_NAMES_IN =
    "SELECT id,save_path FROM downloads INDEXED BY downloads_by_file_name WHERE " TVL_FILE_NAME_KEY " IN ";
// Every row, for an empty prefix; no index is named, since every row is read anyway.
constexpr const char* SELECT_ALL_NAMES = "SELECT id,save_path FROM downloads";

// Kept after the macro is undefined, for SQL assembled at run time.
constexpr const char* NEWEST_FIRST = TVL_NEWEST_FIRST;

#undef TVL_FILE_NAME_KEY
#undef TVL_NEWEST_FIRST
#undef TVL_OLDEST_FIRST
#undef TVL_RECORD_COLUMNS

constexpr const char* COUNT_ALL = "SELECT count(*) FROM downloads";

// The list's order, read from an index rather than sorted anew: a long history sorted on every
// read spills to a temporary file and copies every row twice.
constexpr const char* CREATED_AT_INDEX =
    "CREATE INDEX IF NOT EXISTS downloads_by_created_at ON downloads(created_at)";

// final_path, final_identity and parts_path start NULL and are set later by the placement writes.
constexpr const char* INSERT =
    "INSERT INTO downloads (id,url,filename,save_path,category,status,total_size,downloaded,speed_bps,"
    "connections,accept_ranges,error,created_at,updated_at,validator,content_encoding,other_validator) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)";

constexpr const char* UPDATE_STATE =
    "UPDATE downloads SET status=?2, downloaded=?3, speed_bps=?4, error=?5, updated_at=?6 WHERE id=?1";

// Every status change also zeroes the speed, since a row that changes state here is not reporting
// a transfer rate.
constexpr const char* SET_STATUS =
    "UPDATE downloads SET status=?2, speed_bps=0, error=?3, updated_at=?4 WHERE id=?1";
// The same change for the rows whose rowids ?4 lists as a JSON array.
constexpr const char* SET_STATUS_OF_ROWIDS =
    "UPDATE downloads SET status=?1, speed_bps=0, error=?2, updated_at=?3 WHERE rowid IN "
    "(SELECT value FROM json_each(?4))";

constexpr const char* UPDATE_SAVE_PATH = "UPDATE downloads SET save_path=?2, updated_at=?3 WHERE id=?1";
// Unlike RECORD_PLACED_FILE, this leaves parts_path as it is and stamps updated_at.
constexpr const char* UPDATE_PLACE =
    "UPDATE downloads SET save_path=?2, final_path=?3, final_identity=?4, updated_at=?5 WHERE id=?1";

constexpr const char* UPDATE_CONNECTIONS = "UPDATE downloads SET connections=?2, updated_at=?3 WHERE id=?1";

constexpr const char* UPDATE_TARGET =
    "UPDATE downloads SET save_path=?2, filename=?3, updated_at=?4 WHERE id=?1";

// A fresh link that names no version keeps the one the parts were fetched under; one that names a
// version replaces both validators, so the two always come from one answer.
constexpr const char* UPDATE_SOURCE =
    "UPDATE downloads SET url=?2, total_size=?3, accept_ranges=?4, status='queued', speed_bps=0, error=NULL, "
    "updated_at=?5, validator=coalesce(?6, validator), "
    "other_validator=CASE WHEN ?6 IS NULL THEN other_validator ELSE ?7 END WHERE id=?1";

constexpr const char* DELETE_ROW = "DELETE FROM downloads WHERE id=?1";

Result<sqlite::Connection> open(const path& db_path) {
  return sqlite::Connection::open(db_path, BUSY_TIMEOUT_MS);
}

// Unsigned values are stored bit for bit in SQLite's signed 64-bit integers.
std::int64_t to_sql(std::uint64_t v) {
  return static_cast<std::int64_t>(v);
}
std::optional<std::int64_t> to_sql(std::optional<std::uint64_t> v) {
  return v ? std::optional<std::int64_t>(to_sql(*v)) : std::nullopt;
}

// A size that SQLite's signed integers cannot hold would read back as another number.
Status storable_size(std::optional<std::uint64_t> size) {
  // Anything above 2^63 − 1 would come back negative and then read as 0; the insert and source
  // updates refuse such a size before opening the store.
  if (size && *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail("a size of " + std::to_string(*size) + " bytes cannot be stored");
  return {};
}

std::string type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Names the stored type, the index and the column, e.g. "Invalid column type Null at index: 3,
// name: save_path".
std::unexpected<Error> wrong_type(const sqlite::Statement& st, int index) {
  return fail("Invalid column type " + type_name(st.column_type(index)) +
              " at index: " + std::to_string(index) + ", name: " + st.column_name(index));
}

Result<std::string> text_column(const sqlite::Statement& st, int index) {
  // Any other storage class, NULL included, is an error rather than converted.
  if (st.column_type(index) != SQLITE_TEXT) return wrong_type(st, index);
  std::string value = st.column_text(index);
  if (!text::is_valid_utf8(value)) {
    return fail("invalid UTF-8 text at index: " + std::to_string(index) + ", name: " + st.column_name(index));
  }
  return value;
}

Result<std::optional<std::string>> optional_text_column(const sqlite::Statement& st, int index) {
  // NULL is none; any other non-text value still fails through text_column.
  if (st.column_type(index) == SQLITE_NULL) return std::optional<std::string>();
  TVL_TRY_ASSIGN(auto value, text_column(st, index));
  return std::optional<std::string>(std::move(value));
}

Result<std::int64_t> integer_column(const sqlite::Statement& st, int index) {
  if (st.column_type(index) != SQLITE_INTEGER) return wrong_type(st, index);
  return st.column_int64(index);
}

// Clamps before the cast, so a stored -5 reads as the floor rather than as a huge unsigned value.
std::uint64_t at_least(std::int64_t v, std::int64_t floor) {
  return static_cast<std::uint64_t>(std::max(v, floor));
}

// A NULL size is none; a negative one reads as 0.
Result<std::optional<std::uint64_t>> size_column(const sqlite::Statement& st, int index) {
  if (st.column_type(index) == SQLITE_NULL) return std::optional<std::uint64_t>();
  TVL_TRY_ASSIGN(auto total, integer_column(st, index));
  return std::optional<std::uint64_t>(at_least(total, 0));
}

// A stored count of 0 or below reads as 1.
Result<std::uint64_t> connections_column(const sqlite::Statement& st, int index) {
  TVL_TRY_ASSIGN(auto connections, integer_column(st, index));
  return at_least(connections, 1);
}

// Any value of 32 bits other than 0 is true; a larger one is an error.
Result<bool> accept_ranges_column(const sqlite::Statement& st, int index) {
  TVL_TRY_ASSIGN(auto accept, integer_column(st, index));
  // A stored 2^32 fails here, while -1 reads as true.
  if (accept < std::numeric_limits<std::int32_t>::min() ||
      accept > std::numeric_limits<std::int32_t>::max()) {
    return fail("Integer " + std::to_string(accept) + " out of range at index: " + std::to_string(index) +
                ", name: " + st.column_name(index));
  }
  return accept != 0;
}

// Reads columns 0 to 13 in TVL_RECORD_COLUMNS order, so it serves any statement whose first
// fourteen columns are those, SELECT_WITH_STATUS with its extra rowid included; the first bad
// column fails the whole row.
Result<DownloadRecord> row_to_download(const sqlite::Statement& st) {
  DownloadRecord r;
  TVL_TRY_ASSIGN(r.id, text_column(st, 0));
  TVL_TRY_ASSIGN(r.url, text_column(st, 1));
  TVL_TRY_ASSIGN(r.filename, text_column(st, 2));
  TVL_TRY_ASSIGN(r.save_path, text_column(st, 3));
  TVL_TRY_ASSIGN(r.category, text_column(st, 4));
  TVL_TRY_ASSIGN(r.status, text_column(st, 5));
  TVL_TRY_ASSIGN(r.total_size, size_column(st, 6));
  TVL_TRY_ASSIGN(auto downloaded, integer_column(st, 7));
  r.downloaded = at_least(downloaded, 0);
  TVL_TRY_ASSIGN(auto speed, integer_column(st, 8));
  r.speed_bps = at_least(speed, 0);
  TVL_TRY_ASSIGN(r.connections, connections_column(st, 9));
  TVL_TRY_ASSIGN(r.accept_ranges, accept_ranges_column(st, 10));
  TVL_TRY_ASSIGN(r.error, optional_text_column(st, 11));
  TVL_TRY_ASSIGN(r.created_at, text_column(st, 12));
  TVL_TRY_ASSIGN(r.updated_at, text_column(st, 13));
  return r;
}

template <class Int>
void append_integer(std::string& out, Int n) {
  // 24 bytes hold any 64-bit integer: at most 20 digits, plus a sign for signed types.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The record as dump_compact writes a JSON object of its fourteen keys in table order, written
// straight to text: no value is built for it.
void append_record(std::string& out, const DownloadRecord& r) {
  const auto text = [&out](const char* key, const std::string& value) {
    out += key;
    json::append_string(out, value);
  };
  const auto number = [&out](const char* key, std::uint64_t value) {
    out += key;
    append_integer(out, value);
  };
  text("{\"id\":", r.id);
  text(",\"url\":", r.url);
  text(",\"filename\":", r.filename);
  text(",\"save_path\":", r.save_path);
  text(",\"category\":", r.category);
  text(",\"status\":", r.status);
  // A missing size is written as JSON null rather than left out, so every object carries all
  // fourteen keys.
  if (r.total_size) {
    number(",\"total_size\":", *r.total_size);
  } else {
    out += ",\"total_size\":null";
  }
  number(",\"downloaded\":", r.downloaded);
  number(",\"speed_bps\":", r.speed_bps);
  number(",\"connections\":", r.connections);
  out += r.accept_ranges ? ",\"accept_ranges\":true" : ",\"accept_ranges\":false";
  if (r.error) {
    text(",\"error\":", *r.error);
  } else {
    out += ",\"error\":null";
  }
  text(",\"created_at\":", r.created_at);
  text(",\"updated_at\":", r.updated_at);
  out += '}';
}

Result<std::vector<std::string>> column_names(sqlite::Connection& conn) {
  TVL_TRY_ASSIGN(auto info, sqlite::Statement::prepare(conn, "PRAGMA table_info(downloads)"));
  std::vector<std::string> present;
  for (;;) {
    TVL_TRY_ASSIGN(auto step, info.step());
    if (step == sqlite::StepResult::Done) break;
    present.push_back(info.column_text(1));
  }
  return present;
}

// Adds the nullable columns a table of an earlier layout lacks; a table that has them is left alone.
Status add_missing_columns(sqlite::Connection& conn) {
  TVL_TRY_ASSIGN(auto present, column_names(conn));
  for (const char* column : ADDED_COLUMNS) {
    if (std::ranges::find(present, column) != present.end()) continue;
    const std::string add = std::string("ALTER TABLE downloads ADD COLUMN ") + column + " TEXT";
    if (auto added = conn.exec(add.c_str()); !added) {
      // Another start may have added it meanwhile; anything else is an error.
      TVL_TRY_ASSIGN(auto again, column_names(conn));
      // When the column is still missing, the error returned is the one from the failed ALTER.
      if (std::ranges::find(again, column) == again.end()) return added;
    }
  }
  return {};
}

}  // namespace

// Can run again on an existing store: each step only adds what is missing.
Status init_download_store(const path& db_path) {
  // A bare file name has no parent folder, so none is made and the path is opened as given.
  const path folder = db_path.parent_path();
  if (!folder.empty()) {
    if (auto made = platform::create_private_folders(folder); !made)
      return fail(std::move(made.error()).context(CREATE_DATA_DIRECTORY_ERROR));
  }
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  // The batch comes first because the later ALTERs and indexes need the table to exist.
  TVL_TRY(conn.exec(SCHEMA_BATCH));
  // Fails on every table that already has the column; adds it to tables of the older layout.
  (void)conn.exec(ADD_CATEGORY_COLUMN);
  TVL_TRY(add_missing_columns(conn));
  // The indexes are made once every column exists, and each only when absent.
  for (const char* index : {CREATED_AT_INDEX, STATUS_INDEX, TOTAL_SIZE_INDEX, FILE_NAME_INDEX})
    TVL_TRY(conn.exec(index));
  return {};
}

Status reset_interrupted_downloads(const path& db_path) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, RESET_INTERRUPTED));
  return st.run();
}

Result<std::optional<DownloadRecord>> load_download(const path& db_path, const std::string& id) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SELECT_ONE));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY_ASSIGN(auto step, st.step());
  // An unknown id gives an empty optional, not an error; a stored row with a bad column is an
  // error.
  if (step == sqlite::StepResult::Done) return std::optional<DownloadRecord>();
  TVL_TRY_ASSIGN(auto record, row_to_download(st));
  return std::optional<DownloadRecord>(std::move(record));
}

namespace {

// Every row the statement gives; `expected` is only a hint of how many.
Result<std::vector<DownloadRecord>> read_records(sqlite::Statement& st, std::size_t expected = 0) {
  std::vector<DownloadRecord> records;
  records.reserve(expected);
  for (;;) {
    TVL_TRY_ASSIGN(auto step, st.step());
    if (step == sqlite::StepResult::Done) break;
    TVL_TRY_ASSIGN(auto record, row_to_download(st));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

Result<std::vector<DownloadRecord>> load_all_downloads(const path& db_path) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  std::size_t expected = 0;
  {
    // Only a hint: growing a long list record by record moves every record many times.
    TVL_TRY_ASSIGN(auto count, sqlite::Statement::prepare(conn, COUNT_ALL));
    TVL_TRY_ASSIGN(auto step, count.step());
    // The hint is capped at 2^20 records, so a huge count cannot reserve without limit; past that
    // the vector grows as usual.
    if (step == sqlite::StepResult::Row && count.column_int64(0) > 0)
      expected = static_cast<std::size_t>(std::min<std::int64_t>(count.column_int64(0), 1 << 20));
  }
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SELECT_ALL));
  return read_records(st, expected);
}

namespace {

Status read_id_paths(sqlite::Statement& st, std::vector<std::pair<std::string, std::string>>& out) {
  for (;;) {
    TVL_TRY_ASSIGN(auto step, st.step());
    if (step == sqlite::StepResult::Done) return {};
    TVL_TRY_ASSIGN(auto id, text_column(st, 0));
    TVL_TRY_ASSIGN(auto save_path, text_column(st, 1));
    out.emplace_back(std::move(id), std::move(save_path));
  }
}

// "(?1,?2,...)" with `count` parameters.
std::string parameter_list(std::size_t count) {
  // A count of 3 gives "(?1,?2,?3)"; every caller passes at least 1.
  std::string out = "(";
  for (std::size_t i = 1; i <= count; ++i) out += (i > 1 ? ",?" : "?") + std::to_string(i);
  return out + ")";
}

// Steps through the rows with one of `statuses`, in the list's order, on the caller's connection:
// `count` is told how many there are before `each` gets every record with its rowid.
template <class Count, class Each>
Status for_each_with_status(sqlite::Connection& conn, std::span<const std::string_view> statuses, Count count,
                            Each each) {
  // The same list serves both the count and the read, bound in the same order.
  const std::string in = parameter_list(statuses.size());
  const auto bound = [&](std::string_view sql) -> Result<sqlite::Statement> {
    TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, sql));
    for (std::size_t i = 0; i < statuses.size(); ++i) TVL_TRY(st.bind(static_cast<int>(i + 1), statuses[i]));
    return st;
  };
  {
    // The index alone counts them: thousands of records grown one by one are moved over and over.
    TVL_TRY_ASSIGN(auto counted, bound(std::string(COUNT_WITH_STATUS) + in));
    TVL_TRY_ASSIGN(auto step, counted.step());
    // count is called only when at least one row matches; it only sizes storage, and the records
    // come from the read alone.
    if (step == sqlite::StepResult::Row && counted.column_int64(0) > 0)
      count(static_cast<std::size_t>(std::min<std::int64_t>(counted.column_int64(0), 1 << 20)));
  }
  TVL_TRY_ASSIGN(auto st, bound(std::string(SELECT_WITH_STATUS) + in + NEWEST_FIRST));
  for (;;) {
    TVL_TRY_ASSIGN(auto step, st.step());
    if (step == sqlite::StepResult::Done) return {};
    TVL_TRY_ASSIGN(auto record, row_to_download(st));
    each(std::move(record), st.column_int64(RECORD_COLUMN_COUNT));
  }
}

}  // namespace

Result<std::vector<DownloadRecord>> load_downloads_with_status(const path& db_path,
                                                               std::span<const std::string_view> statuses) {
  // No statuses means no rows, and it avoids building an empty "IN ()" list.
  if (statuses.empty()) return std::vector<DownloadRecord>();
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  std::vector<DownloadRecord> records;
  TVL_TRY(for_each_with_status(
      conn, statuses, [&](std::size_t n) { records.reserve(n); },
      [&](DownloadRecord&& record, std::int64_t) { records.push_back(std::move(record)); }));
  return records;
}

Result<std::deque<QueuedDownload>> load_queued_downloads(const path& db_path) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  std::deque<QueuedDownload> rows;
  // Only the fields a queue needs are read, each with the same clamps a full record gets.
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SELECT_QUEUED));
  for (;;) {
    TVL_TRY_ASSIGN(auto step, st.step());
    if (step == sqlite::StepResult::Done) break;
    QueuedDownload q;
    TVL_TRY_ASSIGN(q.id, text_column(st, 0));
    TVL_TRY_ASSIGN(q.save_path, text_column(st, 1));
    TVL_TRY_ASSIGN(q.total_size, size_column(st, 2));
    TVL_TRY_ASSIGN(q.connections, connections_column(st, 3));
    TVL_TRY_ASSIGN(q.accept_ranges, accept_ranges_column(st, 4));
    rows.push_back(std::move(q));
  }
  return rows;
}

Result<bool> any_download_with_status(const path& db_path, std::string_view status) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SELECT_ANY_WITH_STATUS));
  TVL_TRY(st.bind(1, status));
  TVL_TRY_ASSIGN(auto step, st.step());
  return step == sqlite::StepResult::Row;
}

Result<std::vector<DownloadRecord>> load_reattach_candidates(const path& db_path, std::uint64_t total_size) {
  // No stored size is larger: such sizes are refused on the way in.
  if (total_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::vector<DownloadRecord>();
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  // Size 0 takes the query without a parameter, which matches every stored size at or below 0.
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(
                              conn, total_size == 0 ? SELECT_EMPTY_CANDIDATES : SELECT_SIZED_CANDIDATES));
  if (total_size != 0) TVL_TRY(st.bind(1, to_sql(total_size)));
  return read_records(st);
}

Result<std::vector<std::pair<std::string, std::string>>> load_save_paths_by_name(const path& db_path,
                                                                                 std::string_view prefix) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  std::vector<std::pair<std::string, std::string>> rows;
  // Lower-cased, ASCII only, like the index key, so both sides compare in the same case.
  const std::string low = text::ascii_lower(prefix);
  // Names from `low` up to, not including, the first text past every name that begins with it;
  // no valid text holds the byte 0xff, so none is past them all.
  std::string past = low;
  while (!past.empty() && static_cast<unsigned char>(past.back()) == 0xff) past.pop_back();
  // A prefix that is empty or all 0xff bytes has no upper bound: an empty one reads every name,
  // any other every name from low upward.
  if (past.empty()) {
    TVL_TRY_ASSIGN(auto st,
                   sqlite::Statement::prepare(conn, low.empty() ? SELECT_ALL_NAMES : SELECT_NAMES_ABOVE));
    if (!low.empty()) TVL_TRY(st.bind(1, std::string_view(low)));
    TVL_TRY(read_id_paths(st, rows));
    return rows;
  }
  // Trailing 0xff bytes cannot be raised, so they were dropped and the byte before them is raised:
  // "ab" gives the range from "ab" up to "ac". Text compares byte by byte, so that range holds
  // every key beginning with "ab", "ab" itself included.
  past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
  {
    TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SELECT_NAMES_FROM));
    TVL_TRY(st.bind(1, std::string_view(low)));
    TVL_TRY(st.bind(2, std::string_view(past)));
    TVL_TRY(read_id_paths(st, rows));
  }
  // Names that are a shorter beginning of the prefix.
  if (low.size() > 1) {
    // For "abc" this asks for keys in ("a","ab"); "abc" itself came from the range above, so no
    // key is read twice.
    const std::string sql = std::string(SELECT_NAMES_IN) + parameter_list(low.size() - 1);
    TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, sql));
    for (std::size_t n = 1; n < low.size(); ++n)
      TVL_TRY(st.bind(static_cast<int>(n), std::string_view(low).substr(0, n)));
    TVL_TRY(read_id_paths(st, rows));
  }
  return rows;
}

Result<std::string> write_all_downloads_json(const path& db_path) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  std::string out;
  {
    // Room for records of a generous length: address space only, as pages not written to are
    // never taken, while growing a text of tens of megabytes would copy it over and over.
    TVL_TRY_ASSIGN(auto count, sqlite::Statement::prepare(conn, COUNT_ALL));
    TVL_TRY_ASSIGN(auto step, count.step());
    // 640 bytes per record for up to 2^20 records: 1000 rows reserve 640,000 bytes.
    if (step == sqlite::StepResult::Row && count.column_int64(0) > 0)
      out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count.column_int64(0), 1 << 20)) * 640);
  }
  out += '[';
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SELECT_ALL));
  bool first = true;
  for (;;) {
    TVL_TRY_ASSIGN(auto step, st.step());
    if (step == sqlite::StepResult::Done) break;
    TVL_TRY_ASSIGN(auto record, row_to_download(st));
    // The result is a JSON array of append_record objects separated by commas, "[]" when the table
    // is empty.
    if (!first) out += ',';
    first = false;
    append_record(out, record);
  }
  out += ']';
  return out;
}

Status insert_download(const path& db_path, const DownloadRecord& r,
                       const std::optional<std::string>& validator,
                       const std::optional<std::string>& content_encoding,
                       const std::optional<std::string>& other_validator) {
  // A size too large to store is refused before the store is opened, so nothing is written.
  TVL_TRY(storable_size(r.total_size));
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, INSERT));
  TVL_TRY(st.bind(1, std::string_view(r.id)));
  TVL_TRY(st.bind(2, std::string_view(r.url)));
  TVL_TRY(st.bind(3, std::string_view(r.filename)));
  TVL_TRY(st.bind(4, std::string_view(r.save_path)));
  TVL_TRY(st.bind(5, std::string_view(r.category)));
  TVL_TRY(st.bind(6, std::string_view(r.status)));
  TVL_TRY(st.bind(7, to_sql(r.total_size)));
  TVL_TRY(st.bind(8, to_sql(r.downloaded)));
  TVL_TRY(st.bind(9, to_sql(r.speed_bps)));
  TVL_TRY(st.bind(10, to_sql(r.connections)));
  // accept_ranges is stored as 0 or 1 only.
  TVL_TRY(st.bind(11, std::int64_t{r.accept_ranges ? 1 : 0}));
  TVL_TRY(st.bind(12, r.error));
  TVL_TRY(st.bind(13, std::string_view(r.created_at)));
  TVL_TRY(st.bind(14, std::string_view(r.updated_at)));
  TVL_TRY(st.bind(15, validator));
  TVL_TRY(st.bind(16, content_encoding));
  TVL_TRY(st.bind(17, other_validator));
  return st.run();
}

Status update_download_state(const path& db_path, const std::string& id, const std::string& status,
                             std::uint64_t downloaded, std::uint64_t speed_bps,
                             const std::optional<std::string>& error) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, UPDATE_STATE));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(status)));
  TVL_TRY(st.bind(3, to_sql(downloaded)));
  TVL_TRY(st.bind(4, to_sql(speed_bps)));
  TVL_TRY(st.bind(5, error));
  // updated_at is stamped with now_rfc3339 at the time of the call, as in the other single-row
  // writes.
  TVL_TRY(st.bind(6, std::string_view(now_rfc3339())));
  return st.run();
}

Status set_download_status(const path& db_path, const std::string& id, const std::string& status,
                           const std::optional<std::string>& error) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SET_STATUS));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(status)));
  TVL_TRY(st.bind(3, error));
  TVL_TRY(st.bind(4, std::string_view(now_rfc3339())));
  return st.run();
}

Result<RecordTexts> set_status_of_rows(const path& db_path, std::span<const std::string_view> statuses,
                                       const std::string& status, const std::optional<std::string>& error,
                                       const std::function<bool(const DownloadRecord&)>& choose) {
  RecordTexts written;
  if (statuses.empty()) return written;
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  // The reads of matching rows and the update run inside one write transaction on this connection
  // and are committed together.
  TVL_TRY_ASSIGN(auto transaction, sqlite::WriteTransaction::begin(conn));
  // One time for the whole change: the rows are written together.
  const std::string now = now_rfc3339();
  // The chosen rows are named by rowid in one JSON array: one statement writes them all, in a
  // third of the time that a statement per row takes. Each record is kept only as the text it is
  // announced in.
  std::string rowids = "[";
  TVL_TRY(for_each_with_status(
      conn, statuses, [](std::size_t) {},
      [&](DownloadRecord&& record, std::int64_t rowid) {
        // choose sees each record as it is stored; only the rows it accepts are changed and
        // returned.
        if (!choose(record)) return;
        if (!written.empty()) rowids += ',';
        append_integer(rowids, rowid);
        // The record is changed in memory to what the update will store, so the returned text
        // matches the new row.
        record.status = status;
        record.speed_bps = 0;
        record.error = error;
        record.updated_at = now;
        written.append(record);
      }));
  rowids += ']';
  // When nothing is chosen, the call returns before both the update and the commit.
  if (written.empty()) return written;
  TVL_TRY_ASSIGN(auto update, sqlite::Statement::prepare(conn, SET_STATUS_OF_ROWIDS));
  TVL_TRY(update.bind(1, std::string_view(status)));
  TVL_TRY(update.bind(2, error));
  TVL_TRY(update.bind(3, std::string_view(now)));
  // rowids reads like "[12,40]", and json_each gives one value per entry to the IN list.
  TVL_TRY(update.bind(4, std::string_view(rowids)));
  TVL_TRY(update.run());
  // written is returned only once the commit succeeds; any failure before that returns the error
  // instead.
  TVL_TRY(transaction.commit());
  return written;
}

Status update_download_save_path(const path& db_path, const std::string& id, const std::string& save_path) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, UPDATE_SAVE_PATH));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(save_path)));
  TVL_TRY(st.bind(3, std::string_view(now_rfc3339())));
  return st.run();
}

Status update_download_place(const path& db_path, const std::string& id, const std::string& save_path,
                             const std::optional<PlacedFile>& placed) {
  // Without a placed file only the save path changes, and final_path and final_identity keep
  // whatever they held.
  if (!placed) return update_download_save_path(db_path, id, save_path);
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, UPDATE_PLACE));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(save_path)));
  TVL_TRY(st.bind(3, std::string_view(placed->path)));
  TVL_TRY(st.bind(4, std::string_view(placed->identity)));
  TVL_TRY(st.bind(5, std::string_view(now_rfc3339())));
  return st.run();
}

Status update_download_connections(const path& db_path, const std::string& id, std::uint64_t connections) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, UPDATE_CONNECTIONS));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, to_sql(connections)));
  TVL_TRY(st.bind(3, std::string_view(now_rfc3339())));
  return st.run();
}

Status update_download_target(const path& db_path, const std::string& id, const std::string& save_path,
                              const std::string& filename) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, UPDATE_TARGET));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(save_path)));
  TVL_TRY(st.bind(3, std::string_view(filename)));
  TVL_TRY(st.bind(4, std::string_view(now_rfc3339())));
  return st.run();
}

Status update_download_source(const path& db_path, const std::string& id, const std::string& url,
                              std::optional<std::uint64_t> total_size, bool accept_ranges,
                              const std::optional<std::string>& validator,
                              const std::optional<std::string>& other_validator) {
  TVL_TRY(storable_size(total_size));
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, UPDATE_SOURCE));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(url)));
  TVL_TRY(st.bind(3, to_sql(total_size)));
  TVL_TRY(st.bind(4, std::int64_t{accept_ranges ? 1 : 0}));
  TVL_TRY(st.bind(5, std::string_view(now_rfc3339())));
  // With ?6 set and no other validator given, other_validator becomes NULL.
  TVL_TRY(st.bind(6, validator));
  TVL_TRY(st.bind(7, other_validator));
  return st.run();
}

namespace {

// One nullable text column of one row; a row that is gone reads as holding nothing.
Result<std::optional<std::string>> load_text_column(const path& db_path, const char* sql,
                                                    const std::string& id) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, sql));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY_ASSIGN(auto step, st.step());
  if (step == sqlite::StepResult::Done) return std::optional<std::string>();
  return optional_text_column(st, 0);
}

}  // namespace

Result<std::optional<std::string>> load_download_validator(const path& db_path, const std::string& id) {
  return load_text_column(db_path, SELECT_VALIDATOR, id);
}

Result<std::optional<std::string>> load_download_other_validator(const path& db_path, const std::string& id) {
  return load_text_column(db_path, SELECT_OTHER_VALIDATOR, id);
}

Status adopt_download_validator(const path& db_path, const std::string& id, const std::string& validator) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, ADOPT_VALIDATOR));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(validator)));
  return st.run();
}

Result<std::optional<std::string>> load_download_encoding(const path& db_path, const std::string& id) {
  return load_text_column(db_path, SELECT_ENCODING, id);
}

Status delete_download_row(const path& db_path, const std::string& id) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, DELETE_ROW));
  TVL_TRY(st.bind(1, std::string_view(id)));
  return st.run();
}

Status record_placed_file(const path& db_path, const std::string& id, const PlacedFile& placed) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, RECORD_PLACED_FILE));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(placed.path)));
  TVL_TRY(st.bind(3, std::string_view(placed.identity)));
  TVL_TRY(st.bind(4, placed.parts_path));
  return st.run();
}

Result<std::optional<PlacedFile>> load_placed_file(const path& db_path, const std::string& id) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SELECT_PLACED_FILE));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY_ASSIGN(auto step, st.step());
  // A row that is gone, or whose path or identity is not text, has no placement; a parts_path of
  // any other non-text type is an error.
  if (step == sqlite::StepResult::Done || st.column_type(0) != SQLITE_TEXT ||
      st.column_type(1) != SQLITE_TEXT)
    return std::optional<PlacedFile>();
  TVL_TRY_ASSIGN(std::optional<std::string> parts_path, optional_text_column(st, 2));
  return std::optional<PlacedFile>(PlacedFile{
      .path = st.column_text(0), .identity = st.column_text(1), .parts_path = std::move(parts_path)});
}

Result<std::vector<std::pair<std::string, PlacedFile>>> load_finalizing_placements(const path& db_path) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SELECT_FINALIZING_PLACEMENTS));
  std::vector<std::pair<std::string, PlacedFile>> rows;
  for (;;) {
    TVL_TRY_ASSIGN(auto step, st.step());
    if (step == sqlite::StepResult::Done) break;
    // Unlike load_placed_file, a row with columns of the wrong type is skipped, so one bad row
    // does not hide the others.
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT ||
        st.column_type(2) != SQLITE_TEXT ||
        (st.column_type(3) != SQLITE_TEXT && st.column_type(3) != SQLITE_NULL))
      continue;
    std::optional<std::string> parts_path;
    if (st.column_type(3) == SQLITE_TEXT) parts_path = st.column_text(3);
    rows.emplace_back(st.column_text(0), PlacedFile{.path = st.column_text(1),
                                                    .identity = st.column_text(2),
                                                    .parts_path = std::move(parts_path)});
  }
  return rows;
}

Status complete_placed_download(const path& db_path, const std::string& id, const std::string& save_path,
                                const std::string& filename, std::uint64_t downloaded) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, COMPLETE_PLACED));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(save_path)));
  TVL_TRY(st.bind(3, std::string_view(filename)));
  TVL_TRY(st.bind(4, to_sql(downloaded)));
  TVL_TRY(st.bind(5, std::string_view(now_rfc3339())));
  return st.run();
}

Status end_placement(const path& db_path, const std::string& id) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, END_PLACEMENT));
  TVL_TRY(st.bind(1, std::string_view(id)));
  return st.run();
}

namespace {

// Size of each block of record text; a longer record gets a block of its own length.
constexpr std::size_t RECORD_TEXT_BLOCK_BYTES = 64 * 1024;

}  // namespace

// The record is first written to scratch_, whose storage is reused, so its length is known. A new
// block is begun when the text would not fit in the last block's reserved room. Blocks are
// reserved at 64 KiB or the record's size if that is larger, so appending never grows a block past
// its capacity and stored text is not copied again.
void RecordTexts::append(const DownloadRecord& record) {
  scratch_.clear();
  append_record(scratch_, record);
  if (blocks_.empty() || blocks_.back().size() + scratch_.size() > blocks_.back().capacity()) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(RECORD_TEXT_BLOCK_BYTES, scratch_.size()));
  }
  std::string& block = blocks_.back();
  const std::size_t begin = block.size();
  block += scratch_;
  // Each record is kept as a block index and a byte range, so operator[] finds it without a string
  // for each record.
  spans_.push_back(Span{blocks_.size() - 1, begin, block.size()});
}

std::string_view RecordTexts::operator[](std::size_t i) const {
  const Span& s = spans_[i];
  return std::string_view(blocks_[s.block]).substr(s.begin, s.end - s.begin);
}

// The same text that RecordTexts and write_all_downloads_json hold for a record.
std::string serialize_download_record(const DownloadRecord& r) {
  std::string out;
  append_record(out, r);
  return out;
}

}  // namespace tvl::db
