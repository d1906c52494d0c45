// The one thin layer over the SQLite C library that the stores share: a
// connection owner, a statement owner, and the error value.
//
// A Connection and its Statements belong to one thread at a time (they are
// opened without SQLite's own mutex). Separate connections, in one process
// or many, may use one file at once: SQLite's file locks order them, and a
// store's statements wait on those locks up to kLockWait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::sqlite {

// How long a statement of a store waits on a lock that another connection
// holds before it fails, and how long an opener keeps retrying the switch to
// write-ahead logging.
inline constexpr std::chrono::milliseconds kLockWait{5000};

// An error of the database layer. Its text is SQLite's message, or the
// operating system's for a failed directory creation.
struct DbError {
  int code = 0;  // SQLite's result code; 0 for errors from outside SQLite
  std::string message;

  const std::string& text() const { return message; }
};

// A prepared statement. Move-only; finalized when destroyed. It must not
// outlive the Connection that prepared it.
class Statement final {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Number of parameters the SQL text takes.
  int parameter_count() const;
  // Number of columns each of its rows has.
  int column_count() const;

  // Binds parameter `index` (1-based). Text is copied by SQLite, so a
  // temporary argument is safe.
  Result<void, DbError> bind_text(int index, std::string_view value);
  Result<void, DbError> bind_int64(int index, std::int64_t value);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool, DbError> step();

  // Reads column `index` of the current row. column_int64 fails unless the
  // value is an INTEGER; column_text fails for NULL and for non-UTF-8 text.
  Result<std::int64_t, DbError> column_int64(int index) const;
  Result<std::string, DbError> column_text(int index) const;
  // The stored bytes of a TEXT or BLOB value as they are, checked for
  // nothing else; fails for any other type.
  Result<std::string, DbError> column_bytes(int index) const;

  // Resets the statement so that it can be stepped again; keeps bindings.
  void reset();

  sqlite3_stmt* raw() const { return stmt_.get(); }

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  DbError last_error() const;

  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  sqlite3* db_ = nullptr;
};

// An open database connection. Move-only; closed when destroyed.
class Connection final {
 public:
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
  // SQLITE_OPEN_NOMUTEX: read-write, created when missing. open() refuses a
  // file whose own name is a link.
  static int default_flags();
  // SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX: for readers
  // that must change and create nothing.
  static int read_only_flags();

  // Opens `file` with `flags`. The handle is owned before the open's result
  // is looked at, so a failed open never leaks it. With SQLITE_OPEN_CREATE a
  // missing file is first created empty and private to the current user, so
  // the database and its write-ahead companions are not readable by others;
  // an existing file keeps its permissions.
  // `vfs` names the SQLite file-system layer to open through; empty means
  // SQLite's default.
  static Result<Connection, DbError> open(const std::filesystem::path& file, int flags,
                                          const std::string& vfs = {});

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs SQL text that takes no parameters (one or more statements).
  Result<void, DbError> exec(std::string_view sql);

  // Prepares one statement.
  Result<Statement, DbError> prepare(std::string_view sql);

  // Sets how long a statement waits on a lock before failing.
  Result<void, DbError> set_busy_timeout(std::chrono::milliseconds timeout);

  // Switches the journal to write-ahead logging when it is not in that mode
  // yet. A busy answer is retried (a few milliseconds apart, with jitter)
  // until `budget` is spent, because switching a new file to WAL upgrades a
  // read lock to a write lock, where SQLite calls no busy handler.
  Result<void, DbError> ensure_wal(std::chrono::milliseconds budget);

  // Prepares `sql`, checks that it takes exactly as many parameters as given
  // (text or 64-bit integers, bound as ?1, ?2, ...), steps once and reads
  // column 0 as a 64-bit integer. No row: "Query returned no rows".
  template <class... Params>
  Result<std::int64_t, DbError> query_int64(std::string_view sql, const Params&... params);

  // Prepares `sql`, binds the parameters as above and steps it to the end.
  template <class... Params>
  Result<void, DbError> execute(std::string_view sql, const Params&... params);

  // True when the main database file is no longer the one at the name it
  // was opened under (removed, renamed, or replaced since the open), as
  // SQLite sees it; what was written since went to a file nobody will read.
  Result<bool, DbError> file_has_moved();

  sqlite3* raw() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  DbError last_error() const;

  // Declared before any statement a caller keeps, and statements are
  // finalized by their own owners first.
  std::unique_ptr<sqlite3, Closer> db_;
};

// Opens the store at `file` (created when missing) as every store of the
// system is opened: the busy timeout first, so that the journal-mode read
// already waits on a lock held by a concurrent opener; then the switch to
// write-ahead logging; then full synchronous writes, so that a commit that
// returned is on disk even if the power fails next, whatever default the
// SQLite library was built with; then `schema` (a CREATE ... IF NOT EXISTS).
// Opens through the layer named by set_store_vfs_for_testing, if any.
Result<Connection, DbError> open_store(const std::filesystem::path& file, std::string_view schema);
// The same up to the schema, which is the caller's (one that can tell a
// store already made from a new one spares its tables' statements).
Result<Connection, DbError> open_store(const std::filesystem::path& file);

// Tests only: every later open_store opens through the registered SQLite
// file-system layer `vfs` (empty: SQLite's default again). The programs
// never call it. Not for use while another thread opens a store.
void set_store_vfs_for_testing(std::string vfs);

// The error for a statement that takes a different number of parameters.
DbError parameter_count_error(int expected, int given);

namespace detail {
inline Result<void, DbError> bind_one(Statement& s, int i, std::string_view v) {
  return s.bind_text(i, v);
}
inline Result<void, DbError> bind_one(Statement& s, int i, const std::string& v) {
  return s.bind_text(i, v);
}
inline Result<void, DbError> bind_one(Statement& s, int i, const char* v) {
  return s.bind_text(i, v);
}
inline Result<void, DbError> bind_one(Statement& s, int i, std::int64_t v) {
  return s.bind_int64(i, v);
}
inline Result<void, DbError> bind_one(Statement& s, int i, int v) { return s.bind_int64(i, v); }

template <class... Params>
Result<void, DbError> bind_all(Statement& s, const Params&... params) {
  constexpr int given = static_cast<int>(sizeof...(Params));
  if (s.parameter_count() != given) return Err{parameter_count_error(s.parameter_count(), given)};
  int index = 0;
  Result<void, DbError> result;
  ((result.has_value() ? (void)(result = bind_one(s, ++index, params)) : (void)0), ...);
  return result;
}
}  // namespace detail

template <class... Params>
Result<std::int64_t, DbError> Connection::query_int64(std::string_view sql,
                                                      const Params&... params) {
  auto stmt = prepare(sql);
  if (!stmt) return error_of(std::move(stmt));
  if (auto bound = detail::bind_all(*stmt, params...); !bound) return error_of(std::move(bound));
  auto row = stmt->step();
  if (!row) return error_of(std::move(row));
  if (!*row) return Err{DbError{0, "Query returned no rows"}};
  return stmt->column_int64(0);
}

template <class... Params>
Result<void, DbError> Connection::execute(std::string_view sql, const Params&... params) {
  auto stmt = prepare(sql);
  if (!stmt) return error_of(std::move(stmt));
  if (auto bound = detail::bind_all(*stmt, params...); !bound) return error_of(std::move(bound));
  for (;;) {
    auto row = stmt->step();
    if (!row) return error_of(std::move(row));
    if (!*row) return {};
  }
}

}  // namespace kiv::sqlite
