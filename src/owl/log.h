// The log: every message of the owlery's spools, pending and taken, with
// its receipt, oldest first.
//
// Only reads: it creates no home, owlery, perch or spool, opens each spool
// read-only, and passes over a perch or spool that is a link. May run beside
// every other command; what it returns is a snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "common/spool/consumer.h"
#include "common/spool/receipts.h"

namespace kiv {

// Where a message stands.
enum class LogState {
  Pending,    // waiting, not expired
  Shown,      // taken, and its receipt says when and how
  Delivered,  // taken before receipts were kept (no receipt)
  Expired,    // never taken, and its lifetime has passed
};
std::string_view json_name(LogState state);

// One message of the log.
struct LogEntry {
  std::string owl;  // the owl whose spool holds it (its addressee)
  SpoolMessage message;
  std::int64_t ttl_seconds = 0;
  LogState state = LogState::Pending;
  std::optional<Receipt> receipt;  // with Shown only
};

// Which messages a log shows; an empty field lets every message pass.
struct LogFilter {
  std::vector<std::string> owls;  // addressees
  std::string from;               // the sender
  std::optional<std::int64_t> since;
  std::string grep;  // a text the body holds (bytes, case kept)
  bool passes(const LogEntry& entry) const;
};

// Where a follower has read up to: the highest message id seen per spool.
using LogMarks = std::map<std::string, std::int64_t>;

// The messages of the owlery `owlery` that pass `filter`, judged at `now`
// (seconds since the epoch), oldest first (created_at, then owl, then id).
// Messages of a spool with ids up to `marks[owl]` are left out, and `marks`
// is raised to the highest id read from each spool. A perch with no spool
// has no messages; `skipped` (when given) receives one line for each spool
// that was passed over (a link, or unreadable). A missing owlery is an
// empty log.
std::vector<LogEntry> read_log(const Owlery& owlery, const LogFilter& filter, std::int64_t now,
                               LogMarks* marks = nullptr,
                               std::vector<std::string>* skipped = nullptr);

// The same for one perch: its messages after `after_id` (all for 0).
Result<std::vector<LogEntry>> read_perch_log(const Perch& perch, std::int64_t now,
                                             std::int64_t after_id = 0);

// A signature of the perches' ".has-messages" markers (which ones exist and
// when each was last written): a follower opens the spools again only when
// it changed.
std::string marker_signature(const Owlery& owlery);

// One entry as compact JSON: owl, id, from (null when anonymous), created_at,
// ttl_seconds, state, shown_at and way (null unless shown), body, and
// "lossy": true only on a body that was not UTF-8 as stored.
std::string log_entry_json(const LogEntry& entry);

}  // namespace kiv
