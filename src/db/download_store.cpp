#include "db/download_store.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "common/json.hpp"
#include "common/text.hpp"
#include "db/sqlite.hpp"
#include "platform/private_files.hpp"

namespace tvl::db {
namespace {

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

constexpr const char* ADD_CATEGORY_COLUMN =
    "ALTER TABLE downloads ADD COLUMN category TEXT NOT NULL DEFAULT 'Other'";

// Columns added after the first layout; stores written before them read as holding nothing there.
// `validator` is the version of the file the download's bytes belong to (strong ETag or
// Last-Modified), NULL for servers that name none.
constexpr const char* ADDED_COLUMNS[] = {"validator", "final_path", "final_identity", "parts_path"};
constexpr const char* SELECT_VALIDATOR = "SELECT validator FROM downloads WHERE id=?1";

constexpr const char* RECORD_PLACED_FILE =
    "UPDATE downloads SET final_path=?2, final_identity=?3, parts_path=?4 WHERE id=?1";
constexpr const char* SELECT_PLACED_FILE =
    "SELECT final_path,final_identity,parts_path FROM downloads WHERE id=?1";
constexpr const char* SELECT_FINALIZING_PLACEMENTS =
    "SELECT id,final_path,final_identity,parts_path FROM downloads WHERE status='finalizing' AND final_path "
    "IS NOT NULL AND final_identity IS NOT NULL AND parts_path IS NOT NULL";
constexpr const char* COMPLETE_PLACED =
    "UPDATE downloads SET status='completed', save_path=?2, filename=?3, downloaded=?4, speed_bps=0, "
    "error=NULL, updated_at=?5, parts_path=NULL WHERE id=?1";
constexpr const char* END_PLACEMENT = "UPDATE downloads SET parts_path=NULL WHERE id=?1";

constexpr const char* RESET_INTERRUPTED =
    "UPDATE downloads SET status='paused', speed_bps=0, updated_at=datetime('now') WHERE status IN "
    "('downloading','queued','probing','finalizing','moving')";

constexpr const char* SELECT_ONE =
    "SELECT "
    "id,url,filename,save_path,category,status,total_size,downloaded,speed_bps,connections,accept_ranges,"
    "error,created_at,updated_at FROM downloads WHERE id=?1";

constexpr const char* SELECT_ALL =
    "SELECT "
    "id,url,filename,save_path,category,status,total_size,downloaded,speed_bps,connections,accept_ranges,"
    "error,created_at,updated_at\n"
    "       FROM downloads ORDER BY created_at DESC";

constexpr const char* COUNT_ALL = "SELECT count(*) FROM downloads";

// The list's order, read from an index rather than sorted anew: a long history sorted on every
// read spills to a temporary file and copies every row twice.
constexpr const char* CREATED_AT_INDEX =
    "CREATE INDEX IF NOT EXISTS downloads_by_created_at ON downloads(created_at)";

constexpr const char* INSERT =
    "INSERT INTO downloads (id,url,filename,save_path,category,status,total_size,downloaded,speed_bps,"
    "connections,accept_ranges,error,created_at,updated_at,validator) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";

constexpr const char* UPDATE_STATE =
    "UPDATE downloads SET status=?2, downloaded=?3, speed_bps=?4, error=?5, updated_at=?6 WHERE id=?1";

constexpr const char* SET_STATUS =
    "UPDATE downloads SET status=?2, speed_bps=0, error=?3, updated_at=?4 WHERE id=?1";

constexpr const char* UPDATE_SAVE_PATH = "UPDATE downloads SET save_path=?2, updated_at=?3 WHERE id=?1";

constexpr const char* UPDATE_CONNECTIONS = "UPDATE downloads SET connections=?2, updated_at=?3 WHERE id=?1";

constexpr const char* UPDATE_TARGET =
    "UPDATE downloads SET save_path=?2, filename=?3, updated_at=?4 WHERE id=?1";

// A fresh link that names no version keeps the one the parts were fetched under.
constexpr const char* UPDATE_SOURCE =
    "UPDATE downloads SET url=?2, total_size=?3, accept_ranges=?4, status='queued', speed_bps=0, error=NULL, "
    "updated_at=?5, validator=coalesce(?6, validator) WHERE id=?1";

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

std::unexpected<Error> wrong_type(const sqlite::Statement& st, int index) {
  return fail("Invalid column type " + type_name(st.column_type(index)) +
              " at index: " + std::to_string(index) + ", name: " + st.column_name(index));
}

Result<std::string> text_column(const sqlite::Statement& st, int index) {
  if (st.column_type(index) != SQLITE_TEXT) return wrong_type(st, index);
  std::string value = st.column_text(index);
  if (!text::is_valid_utf8(value)) {
    return fail("invalid UTF-8 text at index: " + std::to_string(index) + ", name: " + st.column_name(index));
  }
  return value;
}

Result<std::optional<std::string>> optional_text_column(const sqlite::Statement& st, int index) {
  if (st.column_type(index) == SQLITE_NULL) return std::optional<std::string>();
  TVL_TRY_ASSIGN(auto value, text_column(st, index));
  return std::optional<std::string>(std::move(value));
}

Result<std::int64_t> integer_column(const sqlite::Statement& st, int index) {
  if (st.column_type(index) != SQLITE_INTEGER) return wrong_type(st, index);
  return st.column_int64(index);
}

std::uint64_t at_least(std::int64_t v, std::int64_t floor) {
  return static_cast<std::uint64_t>(std::max(v, floor));
}

Result<DownloadRecord> row_to_download(const sqlite::Statement& st) {
  DownloadRecord r;
  TVL_TRY_ASSIGN(r.id, text_column(st, 0));
  TVL_TRY_ASSIGN(r.url, text_column(st, 1));
  TVL_TRY_ASSIGN(r.filename, text_column(st, 2));
  TVL_TRY_ASSIGN(r.save_path, text_column(st, 3));
  TVL_TRY_ASSIGN(r.category, text_column(st, 4));
  TVL_TRY_ASSIGN(r.status, text_column(st, 5));
  if (st.column_type(6) == SQLITE_NULL) {
    r.total_size = std::nullopt;
  } else {
    TVL_TRY_ASSIGN(auto total, integer_column(st, 6));
    r.total_size = at_least(total, 0);
  }
  TVL_TRY_ASSIGN(auto downloaded, integer_column(st, 7));
  r.downloaded = at_least(downloaded, 0);
  TVL_TRY_ASSIGN(auto speed, integer_column(st, 8));
  r.speed_bps = at_least(speed, 0);
  TVL_TRY_ASSIGN(auto connections, integer_column(st, 9));
  r.connections = at_least(connections, 1);
  TVL_TRY_ASSIGN(auto accept, integer_column(st, 10));
  if (accept < std::numeric_limits<std::int32_t>::min() ||
      accept > std::numeric_limits<std::int32_t>::max()) {
    return fail("Integer " + std::to_string(accept) +
                " out of range at index: 10, name: " + st.column_name(10));
  }
  r.accept_ranges = accept != 0;
  TVL_TRY_ASSIGN(r.error, optional_text_column(st, 11));
  TVL_TRY_ASSIGN(r.created_at, text_column(st, 12));
  TVL_TRY_ASSIGN(r.updated_at, text_column(st, 13));
  return r;
}

template <class Int>
void append_integer(std::string& out, Int n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The record as download_record_to_json would give it to dump_compact, written without the value.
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
      if (std::ranges::find(again, column) == again.end()) return added;
    }
  }
  return {};
}

}  // namespace

Status init_download_store(const path& db_path) {
  const path folder = db_path.parent_path();
  if (!folder.empty()) {
    if (auto made = platform::create_private_folders(folder); !made)
      return fail(std::move(made.error()).context(CREATE_DATA_DIRECTORY_ERROR));
  }
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY(conn.exec(SCHEMA_BATCH));
  // Fails on every table that already has the column; adds it to tables of the older layout.
  (void)conn.exec(ADD_CATEGORY_COLUMN);
  TVL_TRY(add_missing_columns(conn));
  TVL_TRY(conn.exec(CREATED_AT_INDEX));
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
  if (step == sqlite::StepResult::Done) return std::optional<DownloadRecord>();
  TVL_TRY_ASSIGN(auto record, row_to_download(st));
  return std::optional<DownloadRecord>(std::move(record));
}

Result<std::vector<DownloadRecord>> load_all_downloads(const path& db_path) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  std::vector<DownloadRecord> records;
  {
    // Only a hint: growing a long list record by record moves every record many times.
    TVL_TRY_ASSIGN(auto count, sqlite::Statement::prepare(conn, COUNT_ALL));
    TVL_TRY_ASSIGN(auto step, count.step());
    if (step == sqlite::StepResult::Row && count.column_int64(0) > 0)
      records.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count.column_int64(0), 1 << 20)));
  }
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SELECT_ALL));
  for (;;) {
    TVL_TRY_ASSIGN(auto step, st.step());
    if (step == sqlite::StepResult::Done) break;
    TVL_TRY_ASSIGN(auto record, row_to_download(st));
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::string> write_all_downloads_json(const path& db_path) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  std::string out;
  {
    // Room for records of a generous length: address space only, as pages not written to are
    // never taken, while growing a text of tens of megabytes would copy it over and over.
    TVL_TRY_ASSIGN(auto count, sqlite::Statement::prepare(conn, COUNT_ALL));
    TVL_TRY_ASSIGN(auto step, count.step());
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
    out += first ? "\n" : ",\n";
    first = false;
    append_record(out, record);
  }
  out += first ? "]" : "\n]";
  return out;
}

Status insert_download(const path& db_path, const DownloadRecord& r,
                       const std::optional<std::string>& validator) {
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
  TVL_TRY(st.bind(11, std::int64_t{r.accept_ranges ? 1 : 0}));
  TVL_TRY(st.bind(12, r.error));
  TVL_TRY(st.bind(13, std::string_view(r.created_at)));
  TVL_TRY(st.bind(14, std::string_view(r.updated_at)));
  TVL_TRY(st.bind(15, validator));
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

Status update_download_save_path(const path& db_path, const std::string& id, const std::string& save_path) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, UPDATE_SAVE_PATH));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(save_path)));
  TVL_TRY(st.bind(3, std::string_view(now_rfc3339())));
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
                              const std::optional<std::string>& validator) {
  TVL_TRY(storable_size(total_size));
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, UPDATE_SOURCE));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY(st.bind(2, std::string_view(url)));
  TVL_TRY(st.bind(3, to_sql(total_size)));
  TVL_TRY(st.bind(4, std::int64_t{accept_ranges ? 1 : 0}));
  TVL_TRY(st.bind(5, std::string_view(now_rfc3339())));
  TVL_TRY(st.bind(6, validator));
  return st.run();
}

Result<std::optional<std::string>> load_download_validator(const path& db_path, const std::string& id) {
  TVL_TRY_ASSIGN(auto conn, open(db_path));
  TVL_TRY_ASSIGN(auto st, sqlite::Statement::prepare(conn, SELECT_VALIDATOR));
  TVL_TRY(st.bind(1, std::string_view(id)));
  TVL_TRY_ASSIGN(auto step, st.step());
  if (step == sqlite::StepResult::Done) return std::optional<std::string>();
  return optional_text_column(st, 0);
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
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT ||
        st.column_type(2) != SQLITE_TEXT || st.column_type(3) != SQLITE_TEXT)
      continue;
    rows.emplace_back(st.column_text(0), PlacedFile{.path = st.column_text(1),
                                                    .identity = st.column_text(2),
                                                    .parts_path = st.column_text(3)});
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

// Builds the object in place: the fourteen keys are known, so no key is looked up while it grows.
template <class Record>
json::Json record_json(Record&& r) {
  json::Json j = json::Json::object();
  auto& fields = j.get_ref<json::Json::object_t&>();
  fields.reserve(14);
  fields.emplace_back("id", std::forward<Record>(r).id);
  fields.emplace_back("url", std::forward<Record>(r).url);
  fields.emplace_back("filename", std::forward<Record>(r).filename);
  fields.emplace_back("save_path", std::forward<Record>(r).save_path);
  fields.emplace_back("category", std::forward<Record>(r).category);
  fields.emplace_back("status", std::forward<Record>(r).status);
  fields.emplace_back("total_size", r.total_size ? json::Json(*r.total_size) : json::Json(nullptr));
  fields.emplace_back("downloaded", r.downloaded);
  fields.emplace_back("speed_bps", r.speed_bps);
  fields.emplace_back("connections", r.connections);
  fields.emplace_back("accept_ranges", r.accept_ranges);
  fields.emplace_back("error", r.error ? json::Json(*std::forward<Record>(r).error) : json::Json(nullptr));
  fields.emplace_back("created_at", std::forward<Record>(r).created_at);
  fields.emplace_back("updated_at", std::forward<Record>(r).updated_at);
  return j;
}

}  // namespace

json::Json download_record_to_json(const DownloadRecord& record) {
  return record_json(record);
}

json::Json download_record_to_json(DownloadRecord&& record) {
  return record_json(std::move(record));
}

std::string serialize_download_record(const DownloadRecord& r) {
  std::string out;
  append_record(out, r);
  return out;
}

}  // namespace tvl::db
