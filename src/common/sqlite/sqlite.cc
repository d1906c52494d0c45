// The thin SQLite layer: connection and statement owners over the C library.
#include "common/sqlite/sqlite.h"

#include <system_error>

#include <sqlite3.h>

#include <climits>
#include <random>
#include <thread>

#include "common/platform/file_system.h"
#include "common/text/text.h"

namespace kiv::sqlite {
namespace {

DbError layer_error(std::string message) { return DbError{0, std::move(message)}; }

DbError handle_error(sqlite3* db, int code) {
  if (db == nullptr) return DbError{code, sqlite3_errstr(code)};
  return DbError{code, sqlite3_errmsg(db)};
}

bool is_busy(const DbError& error) { return (error.code & 0xff) == SQLITE_BUSY; }

std::string& store_vfs() {
  static std::string vfs;
  return vfs;
}

// A few milliseconds, different in every process, so that racing openers
// spread out instead of colliding again in step.
std::chrono::milliseconds jittered_pause() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 8)(rng));
}

}  // namespace

DbError parameter_count_error(int expected, int given) {
  return layer_error("Wrong number of parameters: the statement takes " + std::to_string(expected) +
                     ", " + std::to_string(given) + " given");
}

// --- Statement ---

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

int Statement::parameter_count() const {
  return stmt_ ? sqlite3_bind_parameter_count(stmt_.get()) : 0;
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_.get()) : 0; }

DbError Statement::last_error() const {
  return handle_error(db_, db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE);
}

Result<void, DbError> Statement::bind_text(int index, std::string_view value) {
  if (!stmt_) return Err{layer_error("Statement is empty")};
  // A null pointer would bind SQL NULL; an empty text must stay text.
  const char* data = value.data() != nullptr ? value.data() : "";
  int rc =
      sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Err{handle_error(db_, rc)};
  return {};
}

Result<void, DbError> Statement::bind_int64(int index, std::int64_t value) {
  if (!stmt_) return Err{layer_error("Statement is empty")};
  int rc = sqlite3_bind_int64(stmt_.get(), index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) return Err{handle_error(db_, rc)};
  return {};
}

Result<bool, DbError> Statement::step() {
  // SQL text holding only white space or comments prepares to nothing:
  // there is nothing to run.
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{handle_error(db_, rc)};
}

Result<std::int64_t, DbError> Statement::column_int64(int index) const {
  if (!stmt_ || sqlite3_column_type(stmt_.get(), index) != SQLITE_INTEGER) {
    return Err{layer_error("Column " + std::to_string(index) + " is not an integer")};
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), index));
}

Result<std::string, DbError> Statement::column_text(int index) const {
  // Only TEXT values are text here: SQLite would turn numbers into text, but
  // a wrongly typed column is a read failure.
  if (!stmt_ || sqlite3_column_type(stmt_.get(), index) != SQLITE_TEXT) {
    return Err{layer_error("Column " + std::to_string(index) + " is not text")};
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
  if (data == nullptr) return Err{handle_error(db_, SQLITE_NOMEM)};
  const std::string_view bytes(data,
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index)));
  if (!is_valid_utf8(bytes)) {
    return Err{layer_error("Column " + std::to_string(index) + " is not valid UTF-8")};
  }
  return std::string(bytes);
}

Result<std::string, DbError> Statement::column_bytes(int index) const {
  const int type = stmt_ ? sqlite3_column_type(stmt_.get(), index) : SQLITE_NULL;
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    return Err{layer_error("Column " + std::to_string(index) + " is neither text nor a blob")};
  }
  // sqlite3_column_blob hands out the bytes without any conversion, which
  // for a TEXT value of a UTF-8 database are the bytes that were stored.
  const void* data = sqlite3_column_blob(stmt_.get(), index);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index));
  if (data == nullptr) {
    if (size == 0 && sqlite3_errcode(db_) != SQLITE_NOMEM) return std::string();
    return Err{handle_error(db_, SQLITE_NOMEM)};
  }
  return std::string(static_cast<const char*>(data), size);
}

void Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_.get());
}

// --- Connection ---

void Connection::Closer::operator()(sqlite3* db) const {
  // close_v2 defers the close until a statement someone still holds is
  // finalized, instead of failing and leaking the handle.
  sqlite3_close_v2(db);
}

int Connection::default_flags() {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

int Connection::read_only_flags() {
  return SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

Result<Connection, DbError> Connection::open(const std::filesystem::path& file, int flags,
                                             const std::string& vfs) {
  // SQLite gives a file it creates the umask's permissions, and its
  // write-ahead companions those of the main file: a file made private
  // first keeps every message away from other users.
  // A link in place of the database would lead SQLite to create or change a
  // database elsewhere. Only the file's own name is looked at (SQLite's
  // NOFOLLOW flag refuses a link anywhere in the path, and a perch that is
  // a link stays readable).
  {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
      return Err{DbError{SQLITE_CANTOPEN, "the database file is a link: " + file.string()}};
    }
  }
  if ((flags & SQLITE_OPEN_CREATE) != 0) (void)platform::create_private_file(file);
  // SQLite takes UTF-8 names; on POSIX this is the native name's bytes.
  std::u8string name = file.u8string();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw, flags,
                           vfs.empty() ? nullptr : vfs.c_str());
  Connection connection(raw);  // owned before the result is looked at
  if (rc != SQLITE_OK) return Err{handle_error(raw, rc)};
  return connection;
}

Result<bool, DbError> Connection::file_has_moved() {
  int moved = 0;
  const int rc = sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  // A file system layer that cannot tell keeps files from moving while
  // open (Windows shares no delete right with other openers).
  if (rc == SQLITE_NOTFOUND) return false;
  if (rc != SQLITE_OK) return Err{handle_error(db_.get(), rc)};
  return moved != 0;
}

DbError Connection::last_error() const {
  sqlite3* db = db_.get();
  return handle_error(db, db ? sqlite3_errcode(db) : SQLITE_MISUSE);
}

Result<void, DbError> Connection::exec(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec wants a terminated string
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Err{handle_error(db_.get(), rc)};
  return {};
}

Result<Statement, DbError> Connection::prepare(std::string_view sql) {
  if (sql.size() >= static_cast<std::size_t>(INT_MAX)) return Err{layer_error("SQL text too long")};
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw, db_.get());
  if (rc != SQLITE_OK) return Err{handle_error(db_.get(), rc)};
  return statement;
}

Result<void, DbError> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  int rc = sqlite3_busy_timeout(db_.get(), ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  if (rc != SQLITE_OK) return Err{handle_error(db_.get(), rc)};
  return {};
}

Result<Connection, DbError> open_store(const std::filesystem::path& file) {
  auto connection = Connection::open(file, Connection::default_flags(), store_vfs());
  if (!connection) return connection;
  if (auto r = connection->set_busy_timeout(kLockWait); !r) return error_of(std::move(r));
  if (auto r = connection->ensure_wal(kLockWait); !r) return error_of(std::move(r));
  // In WAL mode a level below FULL leaves the last commits in an unsynced
  // log: reported done, yet gone after a power loss.
  if (auto r = connection->exec("PRAGMA synchronous=FULL"); !r) return error_of(std::move(r));
  return connection;
}

Result<Connection, DbError> open_store(const std::filesystem::path& file, std::string_view schema) {
  auto connection = open_store(file);
  if (!connection) return connection;
  if (auto r = connection->exec(schema); !r) return error_of(std::move(r));
  return connection;
}

void set_store_vfs_for_testing(std::string vfs) { store_vfs() = std::move(vfs); }

Result<void, DbError> Connection::ensure_wal(std::chrono::milliseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  auto journal_mode = [this](std::string_view sql) -> Result<std::string, DbError> {
    auto stmt = prepare(sql);
    if (!stmt) return error_of(std::move(stmt));
    auto row = stmt->step();
    if (!row) return error_of(std::move(row));
    if (!*row) return Err{layer_error("Query returned no rows")};
    return stmt->column_text(0);
  };
  for (;;) {
    auto mode = journal_mode("PRAGMA journal_mode");
    if (mode && *mode == "wal") return {};
    // A mode other than WAL in the switch's answer means this file cannot
    // take WAL at all (no shared memory, say); asking again would not help.
    if (mode) mode = journal_mode("PRAGMA journal_mode=WAL");
    if (mode) return {};
    DbError error = std::move(mode).error();
    if (!is_busy(error) || std::chrono::steady_clock::now() >= deadline) return Err{error};
    std::this_thread::sleep_for(jittered_pause());
  }
}

}  // namespace kiv::sqlite
