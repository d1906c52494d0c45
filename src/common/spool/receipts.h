// Delivery receipts: when each message of a spool was shown, and by which
// way of taking it. They live in "spool.db" in a table of their own beside
// the messages table, which they leave as it is.
//
// A receipt is written in the transaction that marks its message delivered,
// so a spool never holds one without the other. A spool written before
// receipts existed has no table: it reads as having no receipts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace kiv {

// The ways of taking mail, as a receipt names them. A hook names its event
// ("prompt", "post-tool", "stop").
inline constexpr std::string_view kWayIdle = "idle";
inline constexpr std::string_view kWayInbox = "inbox";
inline constexpr std::string_view kWayMcp = "mcp";
inline constexpr std::string_view kWayListener = "listener";
inline constexpr std::string_view kWayRing = "ring";

// The exact CREATE statement of the receipts table.
extern const char* const kReceiptsSchema;

// When a message was shown and how; `way` is empty when the taker named none.
struct Receipt {
  std::int64_t shown_at = 0;  // seconds since the Unix epoch
  std::string way;
};

// Records messages `ids` as shown at `shown_at` by `way` on `connection`,
// creating the table when missing. Call it inside the write transaction that
// marks them delivered, so that a failure rolls back both. A message that has
// a receipt already keeps its first one.
Result<void, sqlite::DbError> write_receipts(sqlite::Connection& connection,
                                             std::span<const std::int64_t> ids,
                                             std::int64_t shown_at, std::string_view way);

// Every receipt of the spool open on `connection`, by message id; empty when
// the spool has no receipts table. Changes nothing (creates no table). A way
// that is not UTF-8 comes back repaired.
Result<std::unordered_map<std::int64_t, Receipt>, sqlite::DbError> read_receipts(
    sqlite::Connection& connection);

}  // namespace kiv
