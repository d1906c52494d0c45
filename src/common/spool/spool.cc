// The spool store: opening "spool.db", queueing a message, counting.
#include "common/spool/spool.h"

#include "common/fatal.h"
#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/platform/file_system.h"

namespace kiv {

const char* const kSpoolSchema =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

namespace {

using sqlite::Connection;
using sqlite::DbError;

constexpr std::chrono::milliseconds kLockWait{5000};

constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kCountAll = "SELECT COUNT(*) FROM messages";
constexpr const char* kSumLengths = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

DbError invalid_perch() { return DbError{0, "Invalid perch id"}; }

std::function<void()>& enqueue_pause() {
  static std::function<void()> pause;
  return pause;
}

// Opens the spool of a perch whose path is already known to be valid.
Result<Connection, DbError> open_at(const std::filesystem::path& perch) {
  if (!platform::exists(perch)) {
    if (auto made = platform::create_directories(perch); !made)
      return Err{DbError{0, made.error().text}};
  }
  auto connection = Connection::open(perch / "spool.db", Connection::default_flags());
  if (!connection) return connection;
  // The busy timeout goes first so that the journal-mode read already waits
  // on a lock held by a concurrent opener.
  if (auto r = connection->set_busy_timeout(kLockWait); !r) return error_of(std::move(r));
  if (auto r = connection->ensure_wal(kLockWait); !r) return error_of(std::move(r));
  if (auto r = connection->exec(kSpoolSchema); !r) return error_of(std::move(r));
  // Tables made before these columns existed gain them; on a current table
  // both fail because the column is there, which is fine.
  (void)connection->exec(kAddDelivered);
  (void)connection->exec(kAddDeferred);
  return connection;
}

std::int64_t now_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

Result<std::int64_t, DbError> pending_at(const std::filesystem::path& perch) {
  auto connection = open_at(perch);
  if (!connection) return error_of(std::move(connection));
  return connection->query_int64(kCountPending, now_seconds());
}

Result<SpoolStats, DbError> stats_at(const std::filesystem::path& perch) {
  auto connection = open_at(perch);
  if (!connection) return error_of(std::move(connection));
  auto count = connection->query_int64(kCountAll);
  if (!count) return error_of(std::move(count));
  auto total = connection->query_int64(kSumLengths);
  if (!total) return error_of(std::move(total));
  return SpoolStats{*count, *total};
}

bool valid_perch_path(const std::filesystem::path& perch) {
  return is_valid_perch_name(perch.filename());
}

}  // namespace

std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    fail_fatal("System clock before UNIX epoch");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

Result<Connection, DbError> open_spool(std::string_view perch_id,
                                       const std::filesystem::path& owlery) {
  auto perch = perch_path_in(owlery, perch_id);
  if (!perch) return Err{invalid_perch()};
  return open_at(*perch);
}

Result<void, DbError> enqueue_message(std::string_view perch_id, std::string_view from_id,
                                      std::string_view body, const std::filesystem::path& owlery) {
  auto perch = perch_path_in(owlery, perch_id);
  if (!perch) return Err{invalid_perch()};
  auto connection = open_at(*perch);
  if (!connection) return error_of(std::move(connection));
  if (enqueue_pause()) enqueue_pause()();
  auto inserted = connection->execute(kInsert, from_id, body, now_seconds(), std::int64_t{0});
  if (!inserted) return inserted;
  // A stop that removed the perch since the open leaves the row in a file
  // that no longer has a name: the message is stored nowhere.
  auto moved = connection->file_has_moved();
  if (!moved) return error_of(std::move(moved));
  if (*moved) return Err{DbError{0, "the spool was removed while the message was written"}};
  touch_has_messages_in(*perch);
  return {};
}

void set_enqueue_pause_for_testing(std::function<void()> pause) {
  enqueue_pause() = std::move(pause);
}

Result<std::int64_t, DbError> pending_count(std::string_view perch_id,
                                            const std::filesystem::path& owlery) {
  auto perch = perch_path_in(owlery, perch_id);
  if (!perch) return Err{invalid_perch()};
  return pending_at(*perch);
}

Result<SpoolStats, DbError> spool_stats(std::string_view perch_id,
                                        const std::filesystem::path& owlery) {
  auto perch = perch_path_in(owlery, perch_id);
  if (!perch) return Err{invalid_perch()};
  return stats_at(*perch);
}

Result<Connection, DbError> open_spool_in(const std::filesystem::path& perch) {
  if (!valid_perch_path(perch)) return Err{invalid_perch()};
  return open_at(perch);
}

Result<std::int64_t, DbError> pending_count_in(const std::filesystem::path& perch) {
  if (!valid_perch_path(perch)) return Err{invalid_perch()};
  return pending_at(perch);
}

Result<SpoolStats, DbError> spool_stats_in(const std::filesystem::path& perch) {
  if (!valid_perch_path(perch)) return Err{invalid_perch()};
  return stats_at(perch);
}

}  // namespace kiv
