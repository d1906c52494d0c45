// The spool: each perch's SQLite message queue "spool.db".
//
// Any number of processes and threads may open, fill and count the same
// spool at once: each call opens its own connection, waits on SQLite's locks
// (up to sqlite::kLockWait) and holds no lock once it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace kiv {

// The error of an operation asked for an id that is not a valid perch name.
sqlite::DbError invalid_perch_id();

// Runs `operation` on the perch of owl `id` in `owlery`; an id that is not a
// valid perch name fails at once with invalid_perch_id().
template <class Operation>
auto on_named_perch(std::string_view id, const Owlery& owlery, Operation&& operation)
    -> decltype(operation(std::declval<const Perch&>())) {
  const auto perch = Perch::named(owlery, id);
  if (!perch) return Err{invalid_perch_id()};
  return operation(*perch);
}

// The exact CREATE statement of the messages table.
extern const char* const kSpoolSchema;

// Message count and summed body length (characters) of one spool.
struct SpoolStats {
  std::int64_t messages = 0;
  std::int64_t total_length = 0;
};

// Opens the perch's spool, creating the perch directory, the file and the
// table when missing and bringing an old table up to date. A listed perch
// whose name no owl id could have fails at once and touches nothing on disk.
Result<sqlite::Connection, sqlite::DbError> open_spool(const Perch& perch);

// Inserts one message (never expiring, not deferred) and raises the perch's
// ".has-messages" marker. Fails, raising no marker, when the spool file was
// removed or replaced while the message was written (a concurrent stop took
// the perch away): the row then lies in a file nobody will read. A clock
// before the epoch throws FatalError "System clock before UNIX epoch".
Result<void, sqlite::DbError> enqueue_message(const Perch& perch, std::string_view from_id,
                                              std::string_view body);

// Tests only: `pause` runs inside enqueue_message between the spool's open
// and the insert, to hold a send at that point; an empty one removes it.
// Not for use while another thread queues a message.
void set_enqueue_pause_for_testing(std::function<void()> pause);

// Number of messages not delivered and not expired. A clock before the epoch
// throws FatalError "System clock before UNIX epoch".
Result<std::int64_t, sqlite::DbError> pending_count(const Perch& perch);

// All rows and the summed SQLite LENGTH of their bodies.
Result<SpoolStats, sqlite::DbError> spool_stats(const Perch& perch);

// The same four for owl `perch_id` in `owlery`: an id that is not a valid
// perch name fails at once ("Invalid perch id") and touches nothing on disk.
Result<sqlite::Connection, sqlite::DbError> open_spool(std::string_view perch_id,
                                                       const Owlery& owlery);
Result<void, sqlite::DbError> enqueue_message(std::string_view perch_id, std::string_view from_id,
                                              std::string_view body, const Owlery& owlery);
Result<std::int64_t, sqlite::DbError> pending_count(std::string_view perch_id,
                                                    const Owlery& owlery);
Result<SpoolStats, sqlite::DbError> spool_stats(std::string_view perch_id, const Owlery& owlery);

// Whole seconds (fractions dropped) from the Unix epoch to `now`, the time
// that enqueue_message stores and pending_count compares with. Throws
// FatalError "System clock before UNIX epoch" for a time before the epoch.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);
inline std::int64_t now_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace kiv
