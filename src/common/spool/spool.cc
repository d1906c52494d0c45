// The spool store: opening "spool.db", queueing a message, counting.
#include "common/spool/spool.h"

#include <utility>

#include "common/fatal.h"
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

constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// Prepares only where the table has both later columns. Preparing reads the
// schema, which the connection's first statement reads in any case.
constexpr const char* kIsCurrent = "SELECT delivered, deferred FROM messages LIMIT 0";
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kCountAll = "SELECT COUNT(*) FROM messages";
constexpr const char* kSumLengths = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

std::function<void()>& enqueue_pause() {
  static std::function<void()> pause;
  return pause;
}

}  // namespace

DbError invalid_perch_id() { return DbError{0, "Invalid perch id"}; }

std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    fail_fatal("System clock before UNIX epoch");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

Result<Connection, DbError> open_spool(const Perch& perch) {
  if (!perch.has_valid_name()) return Err{invalid_perch_id()};
  if (!platform::exists(perch.dir())) {
    if (auto made = platform::create_directories(perch.dir()); !made) {
      return Err{DbError{0, made.error().text}};
    }
  }
  auto connection = sqlite::open_store(perch.spool());
  if (!connection) return connection;
  // A spool with the table and both later columns (every spool made since
  // they exist) needs neither the table's creation nor the upgrades: one
  // look spares those three statements at every open.
  if (connection->prepare(kIsCurrent)) return connection;
  if (auto made = connection->exec(kSpoolSchema); !made) return error_of(std::move(made));
  // Tables made before these columns existed gain them; on a current table
  // both fail because the column is there, which is fine.
  (void)connection->exec(kAddDelivered);
  (void)connection->exec(kAddDeferred);
  return connection;
}

Result<void, DbError> enqueue_message(const Perch& perch, std::string_view from_id,
                                      std::string_view body) {
  auto connection = open_spool(perch);
  if (!connection) return error_of(std::move(connection));
  if (enqueue_pause()) enqueue_pause()();
  auto inserted = connection->execute(kInsert, from_id, body, now_seconds(), std::int64_t{0});
  if (!inserted) return inserted;
  // A stop that removed the perch since the open leaves the row in a file
  // that no longer has a name: the message is stored nowhere.
  auto moved = connection->file_has_moved();
  if (!moved) return error_of(std::move(moved));
  if (*moved) return Err{DbError{0, "the spool was removed while the message was written"}};
  touch_has_messages(perch);
  return {};
}

void set_enqueue_pause_for_testing(std::function<void()> pause) {
  enqueue_pause() = std::move(pause);
}

Result<std::int64_t, DbError> pending_count(const Perch& perch) {
  auto connection = open_spool(perch);
  if (!connection) return error_of(std::move(connection));
  return connection->query_int64(kCountPending, now_seconds());
}

Result<SpoolStats, DbError> spool_stats(const Perch& perch) {
  auto connection = open_spool(perch);
  if (!connection) return error_of(std::move(connection));
  auto count = connection->query_int64(kCountAll);
  if (!count) return error_of(std::move(count));
  auto total = connection->query_int64(kSumLengths);
  if (!total) return error_of(std::move(total));
  return SpoolStats{*count, *total};
}

Result<Connection, DbError> open_spool(std::string_view perch_id, const Owlery& owlery) {
  return on_named_perch(perch_id, owlery, [](const Perch& perch) { return open_spool(perch); });
}

Result<void, DbError> enqueue_message(std::string_view perch_id, std::string_view from_id,
                                      std::string_view body, const Owlery& owlery) {
  return on_named_perch(perch_id, owlery,
                        [&](const Perch& perch) { return enqueue_message(perch, from_id, body); });
}

Result<std::int64_t, DbError> pending_count(std::string_view perch_id, const Owlery& owlery) {
  return on_named_perch(perch_id, owlery, [](const Perch& perch) { return pending_count(perch); });
}

Result<SpoolStats, DbError> spool_stats(std::string_view perch_id, const Owlery& owlery) {
  return on_named_perch(perch_id, owlery, [](const Perch& perch) { return spool_stats(perch); });
}

}  // namespace kiv
