// The spool: each perch's SQLite message queue "spool.db".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace kiv {

// The exact CREATE statement of the messages table.
extern const char* const kSpoolSchema;

// Message count and summed body length (characters) of one spool.
struct SpoolStats {
  std::int64_t messages = 0;
  std::int64_t total_length = 0;
};

// Opens the spool of perch `perch_id` in `owlery`, creating the perch
// directory, the file and the table when missing and bringing an old table up
// to date. An id that is not a valid perch name fails at once and touches
// nothing on disk.
Result<sqlite::Connection, sqlite::DbError> open_spool(std::string_view perch_id,
                                                       const std::filesystem::path& owlery);

// Inserts one message (never expiring, not deferred) and raises the perch's
// ".has-messages" marker. Fails, raising no marker, when the spool file was
// removed or replaced while the message was written (a concurrent stop took
// the perch away): the row then lies in a file nobody will read. A clock
// before the epoch throws FatalError "System clock before UNIX epoch".
Result<void, sqlite::DbError> enqueue_message(std::string_view perch_id, std::string_view from_id,
                                              std::string_view body,
                                              const std::filesystem::path& owlery);

// Tests only: `pause` runs inside enqueue_message between the spool's open
// and the insert, to hold a send at that point; an empty one removes it.
// Not for use while another thread queues a message.
void set_enqueue_pause_for_testing(std::function<void()> pause);

// Number of messages not delivered and not expired. A clock before the epoch
// throws FatalError "System clock before UNIX epoch".
Result<std::int64_t, sqlite::DbError> pending_count(std::string_view perch_id,
                                                    const std::filesystem::path& owlery);

// All rows and the summed SQLite LENGTH of their bodies.
Result<SpoolStats, sqlite::DbError> spool_stats(std::string_view perch_id,
                                                const std::filesystem::path& owlery);

// The same three operations for a perch directory known by path, as a
// listing of the owlery yields it: the entry's own native name is used, which
// need not be UTF-8. The last component must be a valid perch name.
Result<sqlite::Connection, sqlite::DbError> open_spool_in(const std::filesystem::path& perch);
Result<std::int64_t, sqlite::DbError> pending_count_in(const std::filesystem::path& perch);
Result<SpoolStats, sqlite::DbError> spool_stats_in(const std::filesystem::path& perch);

// Whole seconds (fractions dropped) from the Unix epoch to `now`, the time
// that enqueue_message stores and pending_count compares with. Throws
// FatalError "System clock before UNIX epoch" for a time before the epoch.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace kiv
