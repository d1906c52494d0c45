// The consumer's side of a spool: reading the pending messages, and taking
// them (marking them delivered) in one transaction.
//
// Readers, takers and senders of one spool may run at once, in any number of
// processes: a take holds the spool's write lock for its one transaction, the
// others wait on it (up to sqlite::kLockWait), and no message is taken twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace kiv {

// One stored message as the consumer reads it.
struct SpoolMessage {
  std::int64_t id = 0;
  std::string from_id;  // empty when the sender gave none
  std::string body;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
  // False when the stored body is not UTF-8: `body` is then a lossy UTF-8
  // rendering of the stored bytes (each invalid sequence becomes U+FFFD),
  // so a reader can show it and should say it was altered. A sender id that
  // is not UTF-8 is rendered the same way.
  bool body_is_utf8 = true;
};

// The messages of the perch that are pending (not delivered, not
// expired), oldest first (by created_at, then id). Changes no row. A row whose
// text is not UTF-8 comes lossy and marked (body_is_utf8 false). Opens the spool as open_spool
// does, so the caller checks first that the perch exists. A clock before the epoch throws
// FatalError "System clock before UNIX epoch".
Result<std::vector<SpoolMessage>, sqlite::DbError> pending_messages(const Perch& perch);
// The same for owl `perch_id` in `owlery`; an invalid id fails at once.
Result<std::vector<SpoolMessage>, sqlite::DbError> pending_messages(std::string_view perch_id,
                                                                    const Owlery& owlery);

// Marks exactly the messages `ids` delivered where they are still pending, in
// one transaction that takes the spool's write lock at once; removes the
// perch's ".has-messages" when nothing is pending afterwards (a failure to
// remove it is ignored). Ids that are unknown, already delivered or expired
// are passed over. Returns how many rows it marked. On any error nothing is
// marked and the marker is put back.
//
// Lossless taking: call it only after the messages were written and flushed
// to wherever they were shown, so that a failed write leaves them pending.
Result<std::int64_t, sqlite::DbError> take_messages(const Perch& perch,
                                                    std::span<const std::int64_t> ids);

// The same messages as pending_messages, and in the same write transaction
// marks exactly those delivered (before the caller shows them: for a caller
// that keeps them itself; one that shows them uses take_messages); when no message is pending
// afterwards it also removes the perch's ".has-messages" (a failure to remove it is ignored). A
// message queued meanwhile waits for the transaction (up to the lock wait) and stays pending. On
// any error nothing is marked and the marker is put back.
Result<std::vector<SpoolMessage>, sqlite::DbError> take_pending_messages(const Perch& perch);
// The same for owl `perch_id` in `owlery`; an invalid id fails at once.
Result<std::vector<SpoolMessage>, sqlite::DbError> take_pending_messages(std::string_view perch_id,
                                                                         const Owlery& owlery);

}  // namespace kiv
