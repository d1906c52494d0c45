// The inbox command: the pending messages of an owl's spool, read as its
// consumer, and taken (marked delivered) on request.
//
// May run beside sends and other inbox commands on the same owl; see the
// consumer's header for what the take's transaction orders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/spool/consumer.h"

namespace kiv {

// The pending messages of owl `id`, oldest first. With `take`, exactly these
// are marked delivered in one transaction, and ".has-messages" goes when
// nothing is pending afterwards; without it nothing changes. An error text
// when the id names no perch ("no perch named <id>") or the spool fails.
// Throws FatalError when the home or owlery cannot be created.
Result<std::vector<SpoolMessage>> inbox_result(std::string_view id, bool take);

// One message as `owl inbox --json` prints it: compact JSON
// {"id","from" (null for an empty sender),"body","created_at"}, no line feed.
std::string inbox_message_json(const SpoolMessage& message);

}  // namespace kiv
