// The log over the spools, read-only.
#include "owl/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/platform/file_system.h"
#include "common/sqlite/sqlite.h"
#include "common/text/text.h"
#include "owl/perch_listing.h"

namespace kiv {
namespace {

using sqlite::Connection;

// Turns the rows of the owls' spools into log entries that carry a state and, where there is one,
// a receipt. read_log walks the perches, has read_perch_log read each spool, then filters and
// sorts the merged entries; a spool that fails costs only its own messages. A follower keeps the
// marks between calls so that each read starts after the last id seen, and compares
// marker_signature to learn when reading again is worthwhile. log_entry_json writes one entry as a
// line of output.
constexpr const char* kSelectAll =
    "SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM messages WHERE id > ?1 "
    "ORDER BY id";
// A table made before the delivered column existed (opened read-only, it
// cannot be brought up to date): nothing in it was taken.
constexpr const char* kSelectAllOld =
    "SELECT id, from_id, body, created_at, ttl_seconds, 0 FROM messages WHERE id > ?1 ORDER BY id";

std::string repaired(std::string text) {
  return is_valid_utf8(text) ? std::move(text) : lossy_utf8(text);
}

// Being taken is tested first, so a delivered message is not called expired however old it is. A
// lifetime of zero or less does not run out. With created_at 100 and ttl_seconds 60, a message is
// pending at 160 and expired at 161.
LogState state_of(bool delivered, bool has_receipt, std::int64_t created_at,
                  std::int64_t ttl_seconds, std::int64_t now) {
  if (delivered) return has_receipt ? LogState::Shown : LogState::Delivered;
  // The pending rule: still pending during the second of its expiry.
  if (ttl_seconds > 0 && created_at + ttl_seconds < now) return LogState::Expired;
  return LogState::Pending;
}

// A missing column makes the first prepare fail, and the older form is then tried; if both fail,
// the second error is the one reported. Both selects must yield the same six columns in the same
// order, since read_perch_log reads them by position.
Result<sqlite::Statement> prepare_select(Connection& connection, std::int64_t after_id) {
  auto statement = connection.prepare(kSelectAll);
  if (!statement) statement = connection.prepare(kSelectAllOld);
  if (!statement) return Err{statement.error().text()};
  if (auto bound = statement->bind_int64(1, after_id); !bound) return Err{bound.error().text()};
  return std::move(statement).value();
}

// Creation times are whole seconds and can tie. The owl is compared before the id because an id
// orders messages only within one spool.
bool sorted_before(const LogEntry& a, const LogEntry& b) {
  return std::tie(a.message.created_at, a.owl, a.message.id) <
         std::tie(b.message.created_at, b.owl, b.message.id);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new state lacks a name; the last return
// serves only values outside the enum.
std::string_view json_name(LogState state) {
  switch (state) {
    case LogState::Pending:
      return "pending";
    case LogState::Shown:
      return "shown";
    case LogState::Delivered:
      return "delivered";
    case LogState::Expired:
      return "expired";
  }
  return "pending";
}

// Every filter that is set must match, while one match in `owls` is enough. `since` includes its
// own second. `from` must equal the whole sender, and as empty means no filter, it cannot select
// anonymous messages. The text searched is the repaired body, not the stored bytes.
bool LogFilter::passes(const LogEntry& entry) const {
  if (!owls.empty() && std::find(owls.begin(), owls.end(), entry.owl) == owls.end()) return false;
  if (!from.empty() && entry.message.from_id != from) return false;
  if (since && entry.message.created_at < *since) return false;
  if (!grep.empty() && entry.message.body.find(grep) == std::string::npos) return false;
  return true;
}

Result<std::vector<LogEntry>> read_perch_log(const Perch& perch, std::int64_t now,
                                             std::int64_t after_id) {
  std::vector<LogEntry> entries;
  // A link is never followed: what it leads to is not this owl's spool.
  if (platform::is_link(perch.dir())) return Err{std::string("the perch is a link")};
  if (platform::is_link(perch.spool())) return Err{std::string("the spool is a link")};
  // No spool, no messages; opening one would create it.
  if (!platform::exists(perch.spool())) return entries;
  auto connection = Connection::open(perch.spool(), Connection::read_only_flags());
  if (!connection) return Err{connection.error().text()};
  (void)connection->set_busy_timeout(sqlite::kLockWait);
  // One read transaction: the receipts and the messages are one snapshot.
  if (auto begun = connection->exec("BEGIN"); !begun) return Err{begun.error().text()};
  auto receipts = read_receipts(*connection);
  if (!receipts) return Err{receipts.error().text()};
  auto statement = prepare_select(*connection, after_id);
  if (!statement) return Err{std::move(statement).error()};
  for (;;) {
    auto row = statement->step();
    if (!row) return Err{row.error().text()};
    // A missing `row` is a failure; a `row` holding false is the normal end.
    if (!*row) break;
    auto id = statement->column_int64(0);
    auto from = statement->column_bytes(1);
    auto body = statement->column_bytes(2);
    auto created = statement->column_int64(3);
    auto ttl = statement->column_int64(4);
    auto delivered = statement->column_int64(5);
    // A row another tool wrote with the wrong types is passed over.
    if (!id || !from || !body || !created || !ttl || !delivered) continue;
    LogEntry entry;
    entry.owl = perch.id();
    // Judged before the body is moved or repaired, because the flag must describe the stored
    // bytes.
    const bool utf8 = is_valid_utf8(*body);
    entry.message =
        SpoolMessage{*id, repaired(std::move(from).value()),
                     utf8 ? std::move(body).value() : lossy_utf8(*body), *created, utf8};
    entry.ttl_seconds = *ttl;
    const auto receipt = receipts->find(*id);
    const bool has_receipt = receipt != receipts->end();
    entry.state = state_of(*delivered != 0, has_receipt, *created, *ttl, now);
    // Shown is given only when a receipt was found, so the iterator is not the end here.
    if (entry.state == LogState::Shown) entry.receipt = receipt->second;
    entries.push_back(std::move(entry));
  }
  (void)connection->exec("COMMIT");
  return entries;
}

std::vector<LogEntry> read_log(const Owlery& owlery, const LogFilter& filter, std::int64_t now,
                               LogMarks* marks, std::vector<std::string>* skipped) {
  std::vector<LogEntry> entries;
  if (!platform::is_directory(owlery.dir()) || platform::is_link(owlery.dir())) return entries;
  const auto perches = list_perches(owlery);
  if (!perches) return entries;
  for (const Perch& perch : *perches) {
    if (!perch.has_valid_name()) continue;
    // Skipping an unwanted owl here avoids opening its spool and leaves its mark as it was.
    if (!filter.owls.empty() &&
        std::find(filter.owls.begin(), filter.owls.end(), perch.id()) == filter.owls.end()) {
      continue;
    }
    // An owl without a mark gets one of 0, so its first read takes every id above 0.
    const std::int64_t after = marks ? (*marks)[perch.id()] : 0;
    auto read = read_perch_log(perch, now, after);
    if (!read) {
      if (skipped)
        skipped->push_back("passed over the spool of " + perch.id() + ": " + read.error());
      continue;
    }
    for (LogEntry& entry : *read) {
      // Raised before the filter, so a message the filter drops is not read again. A message
      // already read does not come back when its state changes later.
      if (marks) (*marks)[perch.id()] = std::max((*marks)[perch.id()], entry.message.id);
      if (filter.passes(entry)) entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end(), sorted_before);
  return entries;
}

std::string marker_signature(const Owlery& owlery) {
  std::string signature;
  const auto perches = list_perches(owlery);
  if (!perches) return signature;
  for (const Perch& perch : *perches) {
    auto written = platform::last_write_time(perch.has_messages());
    if (!written) continue;
    signature += perch.id();
    // This appends a real NUL byte, which keeps id "a1" with time 2 apart from id "a" with time
    // 12. A perch whose marker has no readable time adds nothing, so a marker that appears or goes
    // also changes the signature.
    signature += '\0';
    signature += std::to_string(written->time_since_epoch().count());
    signature += '\n';
  }
  return signature;
}

std::string log_entry_json(const LogEntry& entry) {
  nlohmann::ordered_json line;
  line["owl"] = entry.owl;
  line["id"] = entry.message.id;
  line["from"] =
      entry.message.from_id.empty() ? nullptr : nlohmann::ordered_json(entry.message.from_id);
  line["created_at"] = entry.message.created_at;
  line["ttl_seconds"] = entry.ttl_seconds;
  line["state"] = json_name(entry.state);
  line["shown_at"] = entry.receipt ? nlohmann::ordered_json(entry.receipt->shown_at) : nullptr;
  line["way"] = entry.receipt ? nlohmann::ordered_json(entry.receipt->way) : nullptr;
  line["body"] = entry.message.body;
  if (!entry.message.body_is_utf8) line["lossy"] = true;
  // Indent -1 keeps the entry on one line. The replace handler matters for the owl's name, which
  // is not repaired before this: the default handler throws on invalid UTF-8.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kiv
