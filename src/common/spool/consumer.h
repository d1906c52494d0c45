// The consumer's side of a spool: reading the pending messages, and taking
// them (marking them delivered) in one transaction.
//
// Every way of taking mail (hooks, the idle waiter, the inbox, MCP, the
// page) goes through one unit, PendingPass::take_part (take_pending for one
// answer): it reads, hands the text to a writer and marks exactly what the
// writer confirmed written, under the spool's write lock. The rules "shown
// exactly once" and "nothing taken unread" live there and nowhere else.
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
  // True when only a prefix of the stored body was read (a take with
  // TakeRequest::max_body_bytes): `body` is then that prefix, less a
  // character the cut split, and the message cannot be shown whole.
  bool body_cut = false;
  // The stored body's length in bytes, as the consumer's reads give it
  // (whether or not it was cut).
  std::size_t body_bytes = 0;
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

// The ways a message is taken, for the record of who took it: a hook
// event of the session (its start, a prompt, after a tool, a stop), the
// idle waiter, the inbox command, the MCP server, a listener printing what
// was spooled for it.
enum class TakeWay { SessionStart, Prompt, PostTool, Stop, IdleWaiter, Inbox, Mcp, Listener };

// "session-start", "prompt", "post-tool", "stop", "idle", "inbox", "mcp",
// "listener".
std::string_view take_way_name(TakeWay way);

// A part of the pending messages as a consumer's writer is handed it.
struct PendingPart {
  std::span<const SpoolMessage> messages;  // oldest first; never empty
  std::size_t later = 0;                   // pending when the pass began, not in this part
};

// A consumer's writer: writes what it shows of `part` to its destination
// and returns the ids of exactly the messages it wrote, once they reached
// it (written and flushed); any of the part, in any number, none included.
// Nothing (std::nullopt) when the writing failed: then nothing is taken.
// Runs while the spool's write lock is held, so it must not wait on
// anything slower than a print.
using PartWriter = std::function<std::optional<std::vector<std::int64_t>>(const PendingPart&)>;

// Records in the take's own transaction that `taken` were taken `way` (a
// delivery receipt); an error rolls the whole take back, so nothing is
// taken without its record.
using TakeRecorder = std::function<Result<void, sqlite::DbError>(
    sqlite::Connection&, std::span<const SpoolMessage> taken, TakeWay way)>;

// How a consumer takes.
struct TakeRequest {
  TakeWay way = TakeWay::Inbox;
  // About how many body bytes a part reads: a part ends once its messages
  // reach this (at least one message is read while any of the pass is left).
  std::size_t max_bytes = std::size_t{1} << 20;
  // A body longer than this counts as this long towards max_bytes, so that a
  // few huge messages do not fill a part and hide the short ones behind them
  // from a writer that skips what it cannot show.
  std::size_t max_counted_bytes = SIZE_MAX;
  // The most of each body that is read: a longer one comes cut to a prefix
  // of this many bytes (body_cut, with its full body_bytes), so a consumer
  // that can show no more than this holds no more of it in memory. A cut
  // message is never taken: the writer was not handed it whole.
  std::size_t max_body_bytes = SIZE_MAX;
  TakeRecorder record;  // empty: no record is kept
};

// What PendingPass::take_part did.
struct TakenPart {
  std::vector<SpoolMessage> messages;  // the part read (empty: nothing was pending)
  bool written = false;                // the writer was called and did not fail
  std::vector<std::int64_t> taken;     // marked delivered: those of the part the writer wrote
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
// moved past this pass's messages meets it). One connection serves the
// whole pass; a part finds the pass over when the perch or its spool was
// removed since (by a stop), rather than making them again.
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

  // The consumer: the one way messages are taken. Under the spool's write
  // lock, reads the next part as read_part does (request.max_bytes,
  // request.max_counted_bytes, request.max_body_bytes), hands it to `write`,
  // marks delivered exactly those of the part that `write` says it wrote
  // (and was handed whole), writes their receipts
  // (receipts.h, naming request.way) and records them (request.record) in
  // the same transaction, and commits. So a message is shown by one taker only
  // (the lock is held from the read to the commit), and is taken only once
  // it was written (nothing is marked before `write` returned). Whenever
  // nothing is pending when it commits (nothing was left to read, or the
  // writer took the last), it removes ".has-messages"; a row pending by the
  // rule keeps it, whether or not it can be read. `write` is not called when
  // the part is empty. When `write` fails nothing is marked and the pass
  // stays where it was; otherwise the pass moves past the part, also past
  // the messages the writer left (they stay pending, for the next pass). A
  // failure to commit leaves everything pending (shown, not lost). Senders
  // wait for the lock (up to sqlite::kLockWait): `write` must be quick.
  Result<TakenPart, sqlite::DbError> take_part(const TakeRequest& request, const PartWriter& write);

 private:
  PendingPass(Perch perch, sqlite::Connection connection, std::vector<std::int64_t> ids)
      : perch_(std::move(perch)), connection_(std::move(connection)), ids_(std::move(ids)) {}

  // True when the spool the pass reads is gone: the perch removed, or the
  // spool file removed or replaced since the pass began.
  Result<bool, sqlite::DbError> spool_gone();

  // Reads the part that starts at next_ (each body cut to `max_body_bytes`);
  // `end` is where the next part would start.
  Result<std::vector<SpoolMessage>, sqlite::DbError> read_from(std::size_t max_bytes,
                                                               std::size_t max_counted_bytes,
                                                               std::size_t max_body_bytes,
                                                               std::size_t& end);

  Perch perch_;
  sqlite::Connection connection_;
  std::vector<std::int64_t> ids_;
  std::size_t next_ = 0;
};

// One take of the oldest pending messages of `perch`, for a consumer that
// shows what fits in one answer (a hook, the idle waiter, an MCP call): a
// pass from the start and its first part, taken as PendingPass::take_part
// takes it. With nothing pending it calls no writer and lowers a stale
// ".has-messages". Opens the spool as pending_messages does, so the caller
// checks first that the perch exists.
Result<TakenPart, sqlite::DbError> take_pending(const Perch& perch, const TakeRequest& request,
                                                const PartWriter& write);

// Marks exactly the messages `ids` delivered where they are still pending, in
// one transaction that takes the spool's write lock at once; removes the
// perch's ".has-messages" when nothing is pending afterwards (a failure to
// remove it is ignored). Ids that are unknown, already delivered or expired
// are passed over. Returns how many rows it marked. On any error nothing is
// marked and the marker is put back.
//
// Lossless taking: call it only after the messages were written and flushed
// to wherever they were shown, so that a failed write leaves them pending.
// Two consumers that read first and call this after may both show a
// message: a new consumer takes through PendingPass::take_part instead.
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
