// The consumer's side of a spool: reading the pending messages, and taking
// them (marking them delivered) in one transaction.
//
// Readers, takers and senders of one spool may run at once, in any number of
// processes: a take holds the spool's write lock for its one transaction, the
// others wait on it (up to sqlite::kLockWait), and no message is taken twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "common/spool/receipts.h"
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

// A place in the order of the pending messages (by created_at, then id),
// with the highest id read so far: a reader that goes on from it meets only
// messages it has not read yet.
struct SpoolCursor {
  std::int64_t created_at = INT64_MIN;
  std::int64_t id = 0;
  std::int64_t max_id = 0;

  // Moves past `message`: never backwards, so rows read twice cannot come.
  void pass(const SpoolMessage& message);
};

// The highest message id the spool holds (delivered or not), 0 when empty:
// every message queued later has a higher one.
Result<std::int64_t, sqlite::DbError> newest_message_id(const Perch& perch);

// The oldest pending message from sender `from_id` with an id above
// `after_id`, or nothing. Changes no row.
Result<std::optional<SpoolMessage>, sqlite::DbError> first_pending_from(const Perch& perch,
                                                                        std::string_view from_id,
                                                                        std::int64_t after_id);

// What PendingPass::take_part did.
struct TakenPart {
  std::vector<SpoolMessage> messages;  // the part read (empty: nothing was pending)
  bool delivered = false;              // `deliver` said yes, and they are marked
};

// One pass over the pending messages after a cursor, for a reader that
// goes through a large spool in parts. The ids of the messages to read are
// read once, in their order (by created_at, then id), when the pass begins:
// a sort of small keys, never of bodies. Each part then reads only its own
// rows, by id (the primary key), so a whole pass costs time linear in the
// spool, however many parts it takes, and holds one part of bodies at a
// time. The pending rule is applied as each part is read: a message taken or
// expired since the pass began is passed over; one queued after it began is
// left for the next pass (its id is above every id of this one, so a cursor
// moved past this pass's messages meets it). Holds no connection between
// calls; each opens the spool as pending_messages does.
class PendingPass final {
 public:
  // Reads the ids of the pending messages after `cursor`: those later in
  // the order, and those with a higher id than any the cursor passed
  // (queued under a clock set back). Changes no row.
  static Result<PendingPass, sqlite::DbError> begin(const Perch& perch, const SpoolCursor& cursor);

  // True when every message of the pass has been read (or taken).
  bool done() const { return next_ == ids_.size(); }

  // The next part: the messages of the pass from where the last part ended
  // that are still pending, oldest first, read until their bodies reach
  // `max_bytes` (at least one message unless none of the pass is left).
  // Changes no row.
  Result<std::vector<SpoolMessage>, sqlite::DbError> read_part(std::size_t max_bytes);

  // The next part as read_part reads it, under the spool's write lock:
  // hands it to `deliver`, which writes it out and returns true once it
  // reached its destination (written and flushed), and only then marks it
  // delivered and commits, removing ".has-messages" when nothing is pending
  // afterwards; when `deliver` returns false nothing is marked, and the pass
  // stays where it was. Holding the lock throughout means no message is
  // shown by two takers at once; it also holds off senders (they wait up to
  // sqlite::kLockWait), so `deliver` must not wait on anything slow. When
  // nothing of the pass is pending, `deliver` is not called. A failure to
  // commit after `deliver` said yes leaves the messages pending (shown, not
  // lost).
  // Each message marked gets a receipt naming `way` in the same transaction.
  Result<TakenPart, sqlite::DbError> take_part(
      std::size_t max_bytes, const std::function<bool(const std::vector<SpoolMessage>&)>& deliver,
      std::string_view way = {});

 private:
  PendingPass(Perch perch, std::vector<std::int64_t> ids)
      : perch_(std::move(perch)), ids_(std::move(ids)) {}

  // Reads the part that starts at next_ on `connection`; `end` is where the
  // next part would start.
  Result<std::vector<SpoolMessage>, sqlite::DbError> read_from(sqlite::Connection& connection,
                                                               std::size_t max_bytes,
                                                               std::size_t& end) const;

  Perch perch_;
  std::vector<std::int64_t> ids_;
  std::size_t next_ = 0;
};

// Marks exactly the messages `ids` delivered where they are still pending, in
// one transaction that takes the spool's write lock at once; removes the
// perch's ".has-messages" when nothing is pending afterwards (a failure to
// remove it is ignored). Ids that are unknown, already delivered or expired
// are passed over. Returns how many rows it marked. On any error nothing is
// marked and the marker is put back.
//
// Lossless taking: call it only after the messages were written and flushed
// to wherever they were shown, so that a failed write leaves them pending.
//
// Each message it marks gets a receipt (receipts.h) naming `way`, written in
// the same transaction: a failed receipt leaves the message pending.
Result<std::int64_t, sqlite::DbError> take_messages(const Perch& perch,
                                                    std::span<const std::int64_t> ids,
                                                    std::string_view way = {});

// The same messages as pending_messages, and in the same write transaction
// marks exactly those delivered (before the caller shows them: for a caller
// that keeps them itself; one that shows them uses take_messages); when no message is pending
// afterwards it also removes the perch's ".has-messages" (a failure to remove it is ignored). A
// message queued meanwhile waits for the transaction (up to the lock wait) and stays pending. On
// any error nothing is marked and the marker is put back.
// Each message taken gets a receipt naming `way`, in the same transaction.
Result<std::vector<SpoolMessage>, sqlite::DbError> take_pending_messages(const Perch& perch,
                                                                         std::string_view way = {});
// The same for owl `perch_id` in `owlery`; an invalid id fails at once.
Result<std::vector<SpoolMessage>, sqlite::DbError> take_pending_messages(std::string_view perch_id,
                                                                         const Owlery& owlery,
                                                                         std::string_view way = {});

}  // namespace kiv
