// Reading and taking the pending messages of a spool.
#include "common/spool/consumer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/owlery/liveness.h"
#include "common/platform/file_system.h"
#include "common/spool/receipts.h"
#include "common/spool/spool.h"
#include "common/text/text.h"

namespace kiv {
namespace {

using sqlite::Connection;
using sqlite::DbError;

constexpr const char* kSelectPending =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY created_at, id";
// Only the keys are sorted: the sorter never holds a body.
constexpr const char* kSelectPendingIdsAfter =
    "SELECT id FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) AND "
    "(created_at > ?2 OR (created_at = ?2 AND id > ?3) OR id > ?4) ORDER BY created_at, id";
// One row by its primary key, while it is pending.
constexpr const char* kSelectPendingById =
    "SELECT id, from_id, body, created_at FROM messages WHERE id = ?1 AND delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?2)";
// The same with at most ?3 bytes of the body (cut as bytes whether it is
// stored as text or as a blob; substr makes an empty blob NULL) and its
// full length in bytes.
constexpr const char* kSelectPendingPrefixById =
    "SELECT id, from_id, COALESCE(substr(CAST(body AS BLOB), 1, ?3), x''), created_at, "
    "length(CAST(body AS BLOB)) FROM messages WHERE id = ?1 AND delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?2)";
constexpr const char* kIsPending =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE id = ?1 AND delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?2))";
constexpr const char* kSelectPendingFrom =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) AND from_id = ?2 AND id > ?3 "
    "ORDER BY id LIMIT 1";
constexpr const char* kNewestId = "SELECT COALESCE(MAX(id), 0) FROM messages";
// Stops at the first pending row.
constexpr const char* kAnyPending =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1))";
constexpr const char* kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kMarkIfPending =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?2)";
constexpr const char* kChanges = "SELECT changes()";

// A write transaction that rolls back unless it was committed.
class WriteTransaction final {
 public:
  explicit WriteTransaction(Connection& connection) : connection_(connection) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (open_) (void)connection_.exec("ROLLBACK");
  }

  // IMMEDIATE takes the write lock at once (waiting up to the busy timeout),
  // so that no writer slips in between the read and the marking.
  Result<void, DbError> begin() {
    auto begun = connection_.exec("BEGIN IMMEDIATE");
    open_ = begun.has_value();
    return begun;
  }
  Result<void, DbError> commit() {
    auto committed = connection_.exec("COMMIT");
    if (committed) open_ = false;
    return committed;
  }

 private:
  Connection& connection_;
  bool open_ = false;
};

std::string repaired(std::string text) {
  return is_valid_utf8(text) ? std::move(text) : lossy_utf8(text);
}

// The length of `prefix` without a character a cut split at its end, so
// that the cut alone does not make a body count as not UTF-8.
std::size_t whole_characters(std::string_view prefix) {
  for (std::size_t back = 1; back <= 3 && back <= prefix.size(); ++back) {
    const auto byte = static_cast<unsigned char>(prefix[prefix.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? prefix.size() - back : prefix.size();
  }
  return prefix.size();
}

// The message in the current row of `statement` (its columns: id, from_id,
// body, created_at, and with `prefixed` the body's full length in bytes),
// or nothing when a column cannot be read.
std::optional<SpoolMessage> message_of(const sqlite::Statement& statement, bool prefixed = false) {
  auto id = statement.column_int64(0);
  auto from = statement.column_bytes(1);
  auto body = statement.column_bytes(2);
  auto created = statement.column_int64(3);
  if (!id || !from || !body || !created) return std::nullopt;
  std::size_t body_bytes = body->size();
  if (prefixed) {
    auto full = statement.column_int64(4);
    if (!full || *full < 0) return std::nullopt;
    body_bytes = static_cast<std::size_t>(*full);
  }
  const bool cut = body_bytes > body->size();
  if (cut) body->resize(whole_characters(*body));
  // Bytes that are not UTF-8 (written by another tool, or as a blob) are
  // shown repaired and marked rather than hidden: hidden, they would stay
  // pending for ever and keep ".has-messages" raised.
  const bool body_is_utf8 = is_valid_utf8(*body);
  return SpoolMessage{*id,
                      repaired(std::move(from).value()),
                      body_is_utf8 ? std::move(body).value() : lossy_utf8(*body),
                      *created,
                      body_is_utf8,
                      cut,
                      body_bytes};
}

// What a message adds to a part's size.
std::size_t part_bytes_of(const SpoolMessage& message) { return message.body.size() + 1; }

// Steps `statement` (its columns: id, from_id, body, created_at) until the
// bodies read reach `max_bytes`, or to its end.
Result<std::vector<SpoolMessage>, DbError> read_rows(sqlite::Statement& statement,
                                                     std::size_t max_bytes) {
  std::vector<SpoolMessage> messages;
  std::size_t bytes = 0;
  while (bytes < max_bytes) {
    auto row = statement.step();
    if (!row) return Err{std::move(row).error()};
    if (!*row) break;
    auto message = message_of(statement);
    if (!message) continue;
    bytes += part_bytes_of(*message);
    messages.push_back(std::move(*message));
  }
  return messages;
}

Result<std::vector<SpoolMessage>, DbError> read_pending(Connection& connection) {
  auto statement = connection.prepare(kSelectPending);
  if (!statement) return Err{std::move(statement).error()};
  if (auto bound = statement->bind_int64(1, now_seconds()); !bound) {
    return Err{std::move(bound).error()};
  }
  return read_rows(*statement, SIZE_MAX);
}

// Removes the marker when nothing is left pending, then commits; a failed
// commit puts the marker back. `still_pending`, when given, is the id of a
// message that may be pending still: when it is, the table is not searched.
Result<void, DbError> commit_take(Connection& connection, WriteTransaction& transaction,
                                  const Perch& perch,
                                  std::optional<std::int64_t> still_pending = std::nullopt) {
  const std::int64_t now = now_seconds();
  Result<std::int64_t, DbError> left = 0;
  if (still_pending) left = connection.query_int64(kIsPending, *still_pending, now);
  if (left && *left == 0) left = connection.query_int64(kAnyPending, now);
  if (!left) return Err{std::move(left).error()};
  // Removed while the write lock is held: a sender's insert waits for the
  // commit and raises the marker again after it, so a pending message never
  // goes without its marker.
  const bool remove_marker = *left == 0;
  if (remove_marker) (void)platform::remove_file(perch.has_messages());
  if (auto committed = transaction.commit(); !committed) {
    if (remove_marker) touch_has_messages(perch);
    return Err{std::move(committed).error()};
  }
  return {};
}

// The receipts of `messages`, just marked delivered on `connection`.
Result<void, DbError> write_receipts_of(Connection& connection,
                                        std::span<const SpoolMessage> messages,
                                        std::string_view way) {
  std::vector<std::int64_t> ids;
  ids.reserve(messages.size());
  for (const SpoolMessage& message : messages) ids.push_back(message.id);
  return write_receipts(connection, ids, now_seconds(), way);
}

}  // namespace

Result<std::vector<SpoolMessage>, DbError> pending_messages(const Perch& perch) {
  auto connection = open_spool(perch);
  if (!connection) return Err{std::move(connection).error()};
  return read_pending(*connection);
}

void SpoolCursor::pass(const SpoolMessage& message) {
  if (message.created_at > created_at || (message.created_at == created_at && message.id > id)) {
    created_at = message.created_at;
    id = message.id;
  }
  if (message.id > max_id) max_id = message.id;
}

Result<std::int64_t, DbError> newest_message_id(const Perch& perch) {
  auto connection = open_spool(perch);
  if (!connection) return Err{std::move(connection).error()};
  return connection->query_int64(kNewestId);
}

Result<std::optional<SpoolMessage>, DbError> first_pending_from(const Perch& perch,
                                                                std::string_view from_id,
                                                                std::int64_t after_id) {
  auto connection = open_spool(perch);
  if (!connection) return Err{std::move(connection).error()};
  auto statement = connection->prepare(kSelectPendingFrom);
  if (!statement) return Err{std::move(statement).error()};
  auto bound = sqlite::detail::bind_all(*statement, now_seconds(), from_id, after_id);
  if (!bound) return Err{std::move(bound).error()};
  auto rows = read_rows(*statement, 1);
  if (!rows) return Err{std::move(rows).error()};
  if (rows->empty()) return std::optional<SpoolMessage>{};
  return std::optional<SpoolMessage>{std::move(rows->front())};
}

Result<PendingPass, DbError> PendingPass::begin(const Perch& perch, const SpoolCursor& cursor) {
  auto connection = open_spool(perch);
  if (!connection) return Err{std::move(connection).error()};
  std::vector<std::int64_t> ids;
  {
    auto statement = connection->prepare(kSelectPendingIdsAfter);
    if (!statement) return Err{std::move(statement).error()};
    auto bound = sqlite::detail::bind_all(*statement, now_seconds(), cursor.created_at, cursor.id,
                                          cursor.max_id);
    if (!bound) return Err{std::move(bound).error()};
    for (;;) {
      auto row = statement->step();
      if (!row) return Err{std::move(row).error()};
      if (!*row) break;
      if (auto id = statement->column_int64(0)) ids.push_back(*id);
    }
  }
  // The same connection reads every part of the pass.
  return PendingPass(perch, std::move(connection).value(), std::move(ids));
}

Result<bool, DbError> PendingPass::spool_gone() {
  if (!platform::is_directory(perch_.dir())) return true;
  return connection_.file_has_moved();
}

Result<std::vector<SpoolMessage>, DbError> PendingPass::read_from(std::size_t max_bytes,
                                                                  std::size_t max_counted_bytes,
                                                                  std::size_t max_body_bytes,
                                                                  std::size_t& end) {
  // Unbounded, the body is read as it is stored (no cast, no length).
  const bool prefixed = max_body_bytes < static_cast<std::size_t>(INT64_MAX);
  auto statement = connection_.prepare(prefixed ? kSelectPendingPrefixById : kSelectPendingById);
  if (!statement) return Err{std::move(statement).error()};
  const std::int64_t now = now_seconds();
  if (auto bound = statement->bind_int64(2, now); !bound) return Err{std::move(bound).error()};
  if (prefixed) {
    if (auto bound = statement->bind_int64(3, static_cast<std::int64_t>(max_body_bytes)); !bound) {
      return Err{std::move(bound).error()};
    }
  }
  std::vector<SpoolMessage> messages;
  std::size_t bytes = 0;
  end = next_;
  const std::size_t limit = max_bytes == 0 ? 1 : max_bytes;
  while (end < ids_.size() && bytes < limit) {
    statement->reset();
    if (auto bound = statement->bind_int64(1, ids_[end]); !bound) {
      return Err{std::move(bound).error()};
    }
    ++end;
    auto row = statement->step();
    if (!row) return Err{std::move(row).error()};
    // No row: taken or expired since the pass began.
    if (!*row) continue;
    auto message = message_of(*statement, prefixed);
    if (!message) continue;
    bytes += std::min(part_bytes_of(*message), max_counted_bytes);
    messages.push_back(std::move(*message));
  }
  return messages;
}

Result<std::vector<SpoolMessage>, DbError> PendingPass::read_part(std::size_t max_bytes) {
  auto gone = spool_gone();
  if (!gone) return Err{std::move(gone).error()};
  if (*gone) {
    next_ = ids_.size();
    return std::vector<SpoolMessage>{};
  }
  // One read transaction for the whole part: a consistent view, and one
  // taking of the read lock rather than one per row.
  if (auto begun = connection_.exec("BEGIN"); !begun) return Err{std::move(begun).error()};
  std::size_t end = next_;
  auto messages = read_from(max_bytes, SIZE_MAX, SIZE_MAX, end);
  (void)connection_.exec(messages ? "COMMIT" : "ROLLBACK");
  if (messages) next_ = end;
  return messages;
}

Result<TakenPart, DbError> PendingPass::take_part(const TakeRequest& request,
                                                  const PartWriter& write) {
  TakenPart part;
  WriteTransaction transaction(connection_);
  if (auto begun = transaction.begin(); !begun) return Err{std::move(begun).error()};
  // A stop that removed the perch or its spool since the last part ends
  // the pass here, rather than letting it mark rows of a file no longer
  // named (and show them as taken).
  auto gone = spool_gone();
  if (!gone) return Err{std::move(gone).error()};
  if (*gone) {
    next_ = ids_.size();
    return part;
  }
  std::size_t end = next_;
  auto messages =
      read_from(request.max_bytes, request.max_counted_bytes, request.max_body_bytes, end);
  if (!messages) return Err{std::move(messages).error()};
  part.messages = std::move(messages).value();
  if (part.messages.empty()) {
    // Nothing of the pass is left: a marker still up is stale unless a
    // message came (or was put back) since the pass began.
    if (auto committed = commit_take(connection_, transaction, perch_); !committed) {
      return Err{std::move(committed).error()};
    }
    next_ = end;
    return part;
  }
  const auto written = write(PendingPart{part.messages, ids_.size() - end});
  if (!written) return part;
  part.written = true;
  // Exactly the messages of this part that the writer wrote, each once; a
  // cut one it cannot have shown whole, so it stays pending. The writer's
  // ids are sorted so that each message is looked up in logarithmic time
  // (a part may hold many thousands).
  std::vector<std::int64_t> wrote_ids = *written;
  std::sort(wrote_ids.begin(), wrote_ids.end());
  const auto wrote = [&](const SpoolMessage& message) {
    return !message.body_cut && std::binary_search(wrote_ids.begin(), wrote_ids.end(), message.id);
  };
  // Mostly the writer wrote the whole part, which then needs no copy.
  std::vector<SpoolMessage> some;
  std::span<const SpoolMessage> taken = part.messages;
  if (!std::all_of(part.messages.begin(), part.messages.end(), wrote)) {
    std::copy_if(part.messages.begin(), part.messages.end(), std::back_inserter(some), wrote);
    taken = some;
  }
  {
    auto mark = connection_.prepare(kMarkDelivered);
    if (!mark) return Err{std::move(mark).error()};
    for (const SpoolMessage& message : taken) {
      mark->reset();
      if (auto bound = mark->bind_int64(1, message.id); !bound) {
        return Err{std::move(bound).error()};
      }
      if (auto stepped = mark->step(); !stepped) return Err{std::move(stepped).error()};
    }
  }
  // Each message taken gets its receipt in the same transaction: a failed
  // receipt leaves it pending.
  if (!taken.empty()) {
    if (auto receipts = write_receipts_of(connection_, taken, take_way_name(request.way));
        !receipts) {
      return Err{std::move(receipts).error()};
    }
  }
  if (request.record && !taken.empty()) {
    if (auto recorded = request.record(connection_, taken, request.way); !recorded) {
      return Err{std::move(recorded).error()};
    }
  }
  // A message the writer left is pending still; else the rest of the pass
  // most likely is, which spares the search of the whole table that
  // deciding on the marker would take.
  std::optional<std::int64_t> still_pending;
  if (taken.size() < part.messages.size()) {
    for (const SpoolMessage& message : part.messages) {
      if (!wrote(message)) {
        still_pending = message.id;
        break;
      }
    }
  } else if (end < ids_.size()) {
    still_pending = ids_[end];
  }
  if (auto committed = commit_take(connection_, transaction, perch_, still_pending); !committed) {
    return Err{std::move(committed).error()};
  }
  next_ = end;
  for (const SpoolMessage& message : taken) part.taken.push_back(message.id);
  return part;
}

Result<TakenPart, DbError> take_pending(const Perch& perch, const TakeRequest& request,
                                        const PartWriter& write) {
  auto pass = PendingPass::begin(perch, SpoolCursor{});
  if (!pass) return Err{std::move(pass).error()};
  return pass->take_part(request, write);
}

std::string_view take_way_name(TakeWay way) {
  switch (way) {
    case TakeWay::SessionStart:
      return "session-start";
    case TakeWay::Prompt:
      return "prompt";
    case TakeWay::PostTool:
      return "post-tool";
    case TakeWay::Stop:
      return "stop";
    case TakeWay::IdleWaiter:
      return "idle";
    case TakeWay::Inbox:
      return "inbox";
    case TakeWay::Mcp:
      return "mcp";
    case TakeWay::Listener:
      return "listener";
  }
  return "unknown";
}

Result<std::int64_t, DbError> take_messages(const Perch& perch, std::span<const std::int64_t> ids,
                                            std::string_view way) {
  auto connection = open_spool(perch);
  if (!connection) return Err{std::move(connection).error()};
  WriteTransaction transaction(*connection);
  if (auto begun = transaction.begin(); !begun) return Err{std::move(begun).error()};
  const std::int64_t now = now_seconds();
  auto mark = connection->prepare(kMarkIfPending);
  if (!mark) return Err{std::move(mark).error()};
  std::vector<std::int64_t> marked_ids;
  for (const std::int64_t id : ids) {
    mark->reset();
    if (auto bound = mark->bind_int64(1, id); !bound) return Err{std::move(bound).error()};
    if (auto bound = mark->bind_int64(2, now); !bound) return Err{std::move(bound).error()};
    if (auto stepped = mark->step(); !stepped) return Err{std::move(stepped).error()};
    auto changed = connection->query_int64(kChanges);
    if (!changed) return Err{std::move(changed).error()};
    if (*changed > 0) marked_ids.push_back(id);
  }
  // Only the messages this take marked: one found delivered already was
  // shown by another taker, whose receipt it has.
  if (auto receipts = write_receipts(*connection, marked_ids, now, way); !receipts) {
    return Err{std::move(receipts).error()};
  }
  const auto marked = static_cast<std::int64_t>(marked_ids.size());
  if (auto committed = commit_take(*connection, transaction, perch); !committed) {
    return Err{std::move(committed).error()};
  }
  return marked;
}

Result<std::vector<SpoolMessage>, DbError> take_pending_messages(const Perch& perch,
                                                                 std::string_view way) {
  auto connection = open_spool(perch);
  if (!connection) return Err{std::move(connection).error()};
  WriteTransaction transaction(*connection);
  if (auto begun = transaction.begin(); !begun) return Err{std::move(begun).error()};
  auto messages = read_pending(*connection);
  if (!messages) return messages;
  for (const SpoolMessage& message : *messages) {
    if (auto marked = connection->execute(kMarkDelivered, message.id); !marked) {
      return Err{std::move(marked).error()};
    }
  }
  if (auto receipts = write_receipts_of(*connection, *messages, way); !receipts) {
    return Err{std::move(receipts).error()};
  }
  if (auto committed = commit_take(*connection, transaction, perch); !committed) {
    return Err{std::move(committed).error()};
  }
  return messages;
}

Result<std::vector<SpoolMessage>, DbError> pending_messages(std::string_view perch_id,
                                                            const Owlery& owlery) {
  return on_named_perch(perch_id, owlery,
                        [](const Perch& perch) { return pending_messages(perch); });
}

Result<std::vector<SpoolMessage>, DbError> take_pending_messages(std::string_view perch_id,
                                                                 const Owlery& owlery,
                                                                 std::string_view way) {
  return on_named_perch(perch_id, owlery,
                        [way](const Perch& perch) { return take_pending_messages(perch, way); });
}

}  // namespace kiv
