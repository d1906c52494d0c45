// The inbox command: the pending messages of an owl's spool, read as its
// consumer in parts, shown one by one, and taken (marked delivered) only
// once they were shown; with follow, the messages that arrive afterwards.
//
// May run beside sends, takers and other inbox commands on the same owl; see
// the consumer's header for what a take's transaction orders.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/spool/consumer.h"

namespace kiv {

// Where the inbox shows its messages, called on the caller's thread.
struct InboxSink {
  // Shows one message (it may buffer); false when it could not.
  std::function<bool(const SpoolMessage&)> show;
  // Makes everything shown so far reach its destination (written and
  // flushed); false when it did not. Messages are taken only after it said
  // true.
  std::function<bool()> flush;
};

struct InboxOptions {
  bool take = false;    // mark the shown messages delivered, each part after its flush
  bool follow = false;  // go on showing messages as they arrive, until `stop`
  // Asked between polls while following; true ends the command.
  std::function<bool()> stop;
  // How often a follower looks for new messages.
  std::chrono::milliseconds poll{200};
  // About how many body bytes are read, shown and taken at a time.
  std::size_t part_bytes = std::size_t{1} << 20;
};

// What the command did.
struct InboxSummary {
  std::int64_t shown = 0;
  std::int64_t taken = 0;
};

// One message as a line of `owl inbox --json` (without its line feed):
// id, from (null when anonymous), body, created_at, and "lossy": true only
// on a message whose stored text was not UTF-8. Cannot fail.
std::string inbox_message_json(const SpoolMessage& message);

// Shows the pending messages of owl `id`, oldest first, through `sink`, in
// parts of about options.part_bytes (never the whole spool at once). With
// take, each part goes through the spool's consumer (PendingPass::take_part,
// the way "inbox"): shown and flushed under the spool's write lock and only
// then marked delivered, so a concurrent taker never shows it too and a
// message the sink failed to show or flush is never taken; a take that finds
// nothing pending lowers a stale ".has-messages". With
// follow, it then waits for new messages (polling) and shows them the same
// way until options.stop() is true, or the perch goes away (an error).
//
// Errors: "no perch named <id>" (nothing created), a spool that cannot be
// read or marked, "the messages could not be written" when the sink failed.
// Throws FatalError when the home or owlery cannot be created.
Result<InboxSummary> read_inbox(std::string_view id, const InboxOptions& options,
                                const InboxSink& sink);

}  // namespace kiv
