// The receipts table of a spool: writing and reading it.
#include "common/spool/receipts.h"

#include <utility>

#include "common/text/text.h"

namespace kiv {

const char* const kReceiptsSchema =
    "CREATE TABLE IF NOT EXISTS receipts (\n"
    "            message_id INTEGER PRIMARY KEY,\n"
    "            shown_at INTEGER NOT NULL,\n"
    "            way TEXT NOT NULL\n"
    "        )";

namespace {

using sqlite::Connection;
using sqlite::DbError;

// The first receipt stands: a message is shown once, and a later mark of it
// (by a taker that found it delivered already) says nothing new.
constexpr const char* kInsertReceipt =
    "INSERT OR IGNORE INTO receipts (message_id, shown_at, way) VALUES (?1, ?2, ?3)";
constexpr const char* kHasTable =
    "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'receipts')";
constexpr const char* kSelectReceipts = "SELECT message_id, shown_at, way FROM receipts";

}  // namespace

Result<void, DbError> write_receipts(Connection& connection, std::span<const std::int64_t> ids,
                                     std::int64_t shown_at, std::string_view way) {
  if (ids.empty()) return {};
  if (auto made = connection.exec(kReceiptsSchema); !made) return made;
  auto insert = connection.prepare(kInsertReceipt);
  if (!insert) return Err{std::move(insert).error()};
  for (const std::int64_t id : ids) {
    insert->reset();
    auto bound = sqlite::detail::bind_all(*insert, id, shown_at, way);
    if (!bound) return bound;
    if (auto stepped = insert->step(); !stepped) return Err{std::move(stepped).error()};
  }
  return {};
}

Result<std::unordered_map<std::int64_t, Receipt>, DbError> read_receipts(Connection& connection) {
  std::unordered_map<std::int64_t, Receipt> receipts;
  auto has_table = connection.query_int64(kHasTable);
  if (!has_table) return Err{std::move(has_table).error()};
  if (*has_table == 0) return receipts;
  auto select = connection.prepare(kSelectReceipts);
  if (!select) return Err{std::move(select).error()};
  for (;;) {
    auto row = select->step();
    if (!row) return Err{std::move(row).error()};
    if (!*row) break;
    auto id = select->column_int64(0);
    auto shown = select->column_int64(1);
    auto way = select->column_bytes(2);
    // A row another program wrote with the wrong types is passed over.
    if (!id || !shown || !way) continue;
    std::string text = is_valid_utf8(*way) ? std::move(way).value() : lossy_utf8(*way);
    receipts.insert_or_assign(*id, Receipt{*shown, std::move(text)});
  }
  return receipts;
}

}  // namespace kiv
