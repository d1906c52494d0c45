// owl ring: send a message and wait for the target's reply.
#include "cli/ring_command.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "cli/format.h"
#include "cli/message_body.h"
#include "cli/output.h"
#include "common/platform/environment.h"
#include "common/text/text.h"
#include "owl/message_limits.h"
#include "owl/ring.h"

namespace kiv::cli {
namespace {

constexpr const char* kRingSummary = "Send a message to an owl and wait for its reply";
constexpr const char* kRingHelp =
    "Send BODY (- reads it from standard input) to owl TARGET as send does,\n"
    "with the sender (--from, else $OWL) on its reply line. When TARGET is\n"
    "live, wait up to --timeout seconds (default 60) for the first message\n"
    "from TARGET that reaches the sender's spool after the ring began, print\n"
    "it and then take it (a reply that cannot be written to standard output\n"
    "stays in the sender's inbox). TARGET not live: the message is queued\n"
    "and nothing is awaited. No reply in time: status 1 (the message was\n"
    "delivered). No perch or an empty message: status 1 (nothing was sent).\n"
    "While it waits, the sender's perch holds .ringing, so that a reply\n"
    "queued for the sender is told it is awaited. A sender that is itself\n"
    "running owl listen is refused: its replies arrive at that listener, not\n"
    "in its spool.";

// The longest wait ring accepts: a day.
constexpr std::uint64_t kMaxTimeoutSeconds = 86400;

int usage(std::string_view text) { return put(stderr, std::string(text) + "\n", kExitUsage); }

// Nothing was sent: exit 1, as send does.
int ring_exit_status(const RingOutcome& outcome) {
  const bool sent_nothing =
      outcome.status == RingStatus::NoPerch || outcome.status == RingStatus::EmptyMessage;
  return sent_nothing ? kExitFailure : kExitOk;
}

}  // namespace

CLI::App* add_ring_command(CLI::App& app, RingArgs& args, const std::string& footer) {
  CLI::App* ring = app.add_subcommand("ring", kRingSummary);
  ring->add_option("TARGET", args.target, "The id of the owl to ring (its perch's name)")
      ->required();
  ring->add_option("BODY", args.body, "The message; - reads the whole message from standard input")
      ->required();
  ring->add_option("--from", args.sender,
                   "The id of the ringing owl, where the reply goes (default: $OWL)")
      ->type_name("SENDER");
  ring->add_option("--timeout", args.timeout,
                   "How many whole seconds to wait for the reply (default 60, at most 86400)")
      ->type_name("SECONDS");
  ring->add_flag("--json", args.json,
                 "Print the result record as one line of compact JSON instead of text");
  ring->footer(std::string(kRingHelp) + "\n\n" + footer);
  return ring;
}

int run_ring_command(const RingArgs& args) {
  // Everything is checked before the home is resolved, so that a refused
  // command line leaves the disk as it was.
  if (!is_valid_utf8(args.target)) return usage("TARGET is not UTF-8 text");
  std::string sender;
  if (args.sender) {
    sender = *args.sender;
  } else if (const auto owl = platform::read_env("OWL"); owl.present()) {
    sender = owl.value;
  }
  if (sender.empty()) return usage("ring needs a sender: give --from ID or set OWL");
  if (!is_valid_sender(sender)) {
    const auto reason = sender_refusal(sender);
    return usage("not a valid sender id: " + printable(sender) + " " +
                 reason.value_or("cannot name a perch"));
  }
  std::chrono::seconds timeout = kDefaultRingTimeout;
  if (args.timeout) {
    const auto seconds = parse_decimal(*args.timeout, kMaxTimeoutSeconds);
    if (!seconds) {
      return usage("--timeout takes whole seconds from 0 to 86400, not " +
                   printable(*args.timeout));
    }
    timeout = std::chrono::seconds(static_cast<std::int64_t>(*seconds));
  }
  auto body = message_body(args.body, "ring");
  if (!body) {
    return put(stderr, body.error().text + "\n", body.error().usage ? kExitUsage : kExitFailure);
  }
  bool output_failed = false;
  const auto result = ring_result(args.target, sender, *body, timeout, [&](const RingOutcome& o) {
    output_failed = !written_out(args.json ? to_json(o) + "\n" : describe_ring(o));
    return !output_failed;
  });
  if (output_failed) std::fputs("cannot write to standard output\n", stderr);
  if (!result) return put(stderr, "owl ring: " + printable(result.error()) + "\n", kExitFailure);
  return ring_exit_status(*result);
}

}  // namespace kiv::cli
