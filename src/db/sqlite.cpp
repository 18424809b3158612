#include "db/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "platform/private_files.hpp"

namespace tvl::db::sqlite {

namespace {

// SQLite creates the database 0644 less the umask and gives its journals the database's mode, so
// the file is made private before SQLite sees it. Something other than a regular file in its place
// is refused: a link would have its target made private, or a dangling one created, and a FIFO
// would block the first read for ever. An existing file is looked at only through an O_PATH
// descriptor: SQLite's locks on the database belong to the process, and closing any other
// descriptor of the file lets all of them go while the program's other connections are open.
Status prepare_database_file(const std::filesystem::path& file) {
  const auto refused = [&] { return fail(file.string() + " is not a regular file"); };
  UniqueFd at(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at.valid()) {
    // SQLite reports what keeps it from the file in its own words.
    if (errno != ENOENT) return {};
    // A file made just now holds no lock of SQLite's yet.
    auto made = files::open_regular(file, O_RDWR | O_CREAT | O_EXCL, platform::PRIVATE_FILE_MODE);
    if (!made && (made.error() == files::FileError::not_regular_file ||
                  made.error() == std::errc::too_many_symbolic_link_levels))
      return refused();
    return {};
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return refused();
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    // An O_PATH descriptor takes no fchmod; its /proc name reaches the same file.
    const std::string name = "/proc/self/fd/" + std::to_string(at.get());
    (void)::chmod(name.c_str(), st.st_mode & 0700);
  }
  return {};
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& file, int busy_timeout_ms) {
  TVL_TRY(prepare_database_file(file));
  sqlite3* db = nullptr;
  // Each connection stays on the thread that opened it, so SQLite's own mutexes are not needed.
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  Connection conn(db);
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return fail(conn.last_error());
  return conn;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::string Connection::last_error() const {
  return sqlite3_errmsg(db_);
}

Status Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : last_error();
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

Result<WriteTransaction> WriteTransaction::begin(Connection& conn) {
  TVL_TRY(conn.exec("BEGIN IMMEDIATE"));
  return WriteTransaction(conn);
}

WriteTransaction::~WriteTransaction() {
  // A transaction that SQLite has already rolled back (after some errors) has nothing left to undo.
  if (conn_ != nullptr && sqlite3_get_autocommit(conn_->handle()) == 0) (void)conn_->exec("ROLLBACK");
}

Status WriteTransaction::commit() {
  if (conn_ == nullptr) return fail("the transaction has ended");
  TVL_TRY(conn_->exec("COMMIT"));
  conn_ = nullptr;
  return {};
}

Result<Statement> Statement::prepare(Connection& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(conn.last_error());
  }
  return Statement(conn.handle(), stmt);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db_)));
  return {};
}

Status Statement::bind(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Status Statement::bind(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

Result<StepResult> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return StepResult::Row;
    case SQLITE_DONE:
      return StepResult::Done;
    default:
      return fail(std::string(sqlite3_errmsg(db_)));
  }
}

Status Statement::run() {
  for (;;) {
    TVL_TRY_ASSIGN(auto r, step());
    if (r == StepResult::Done) return {};
  }
}

std::string Statement::column_text(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace tvl::db::sqlite
