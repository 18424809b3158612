#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

// A thin RAII layer over the SQLite C API: one connection, prepared statements, numbered binds.
// Every failure carries SQLite's own message for the connection.
namespace tvl::db::sqlite {

class Connection {
 public:
  // Opens for reading and writing, creating the file when it is missing; lock waits last up to
  // `busy_timeout_ms`.
  static Result<Connection> open(const std::filesystem::path& file, int busy_timeout_ms);

  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  // Runs every statement of `sql` in order; rows they return are dropped.
  Status exec(const char* sql);

  sqlite3* handle() const { return db_; }
  std::string last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// An explicit transaction that takes the write lock at once ("BEGIN IMMEDIATE"), so that what it
// reads stays as read until it commits. Rolled back unless committed.
class WriteTransaction {
 public:
  static Result<WriteTransaction> begin(Connection& conn);

  WriteTransaction(WriteTransaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  ~WriteTransaction();

  Status commit();

 private:
  explicit WriteTransaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

enum class StepResult { Row, Done };

class Statement {
 public:
  static Result<Statement> prepare(Connection& conn, std::string_view sql);

  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1, as ?1, ?2 ... in the SQL text.
  Status bind(int index, std::string_view text);
  Status bind(int index, std::int64_t value);
  Status bind_null(int index);
  Status bind(int index, const std::optional<std::string>& text);
  Status bind(int index, std::optional<std::int64_t> value);

  Result<StepResult> step();
  // Steps until the statement is done.
  Status run();

  // Column access for the current row; indexes count from 0.
  int column_type(int index) const { return sqlite3_column_type(stmt_, index); }
  const char* column_name(int index) const { return sqlite3_column_name(stmt_, index); }
  std::int64_t column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
  std::string column_text(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc);
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace tvl::db::sqlite
