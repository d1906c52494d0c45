// owl inbox: the pending messages of an owl, streamed to standard output.
#include "cli/inbox_command.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/format.h"
#include "cli/output.h"
#include "common/owlery/layout.h"
#include "common/platform/stop_signals.h"
#include "common/text/text.h"
#include "owl/inbox.h"

namespace kiv::cli {
namespace {

// Registers the subcommand and runs it by wiring a spool reader to standard output. The parser
// fills an InboxArgs, which run_inbox_command reads afterwards. The run checks the id, watches for
// Ctrl-C when following, then hands read_inbox a stop test and two callbacks, one that writes a
// message and one that flushes. Both callbacks report a refused write by returning false, and the
// flag they share picks the error text at the end.
constexpr const char* kInboxSummary = "Show the messages waiting in an owl's spool";
constexpr const char* kInboxHelp =
    "Show the messages pending in the spool of owl ID, oldest first: the time\n"
    "they were queued (UTC), the sender and the body. A body that was not\n"
    "UTF-8 as stored is shown with U+FFFD for its invalid bytes and marked.\n"
    "--take marks exactly the shown messages delivered, once they were written\n"
    "out, so they are not shown again; when standard output cannot be written\n"
    "nothing is taken. --follow then keeps showing (and with --take, taking)\n"
    "messages as they arrive, until Ctrl-C.";

}  // namespace

// CLI11 binds the options to the fields of args by reference and fills them while parsing, so args
// must stay alive until the parse is over.
CLI::App* add_inbox_command(CLI::App& app, InboxArgs& args, const std::string& footer) {
  CLI::App* inbox = app.add_subcommand("inbox", kInboxSummary);
  inbox->add_option("ID", args.id, "The id of the owl whose spool to read")->required();
  inbox->add_flag("--take", args.take, "Mark the shown messages delivered");
  inbox->add_flag("--follow,-f", args.follow,
                  "Keep showing new messages as they arrive, until Ctrl-C");
  inbox->add_flag("--json", args.json, "Print each message as one line of compact JSON");
  inbox->footer(std::string(kInboxHelp) + "\n\n" + footer);
  return inbox;
}

int run_inbox_command(const InboxArgs& args) {
  if (!is_valid_owl_id(args.id) || !is_valid_utf8(args.id)) {
    say(kBadId + printable(args.id) + "\n");
    return kExitUsage;
  }
  // Ctrl-C ends a follower between polls, after the part it is showing
  // went out and was taken, instead of in the middle of it.
  std::optional<platform::StopSignals> signals;
  if (args.follow) {
    // Installed before the first read, so a failure here returns with the spool untouched.
    auto installed = platform::StopSignals::install();
    if (!installed) {
      say("owl inbox: cannot watch for Ctrl-C: " + installed.error().text + "\n");
      return kExitFailure;
    }
    signals.emplace(std::move(installed).value());
  }
  InboxOptions options;
  options.take = args.take;
  options.follow = args.follow;
  // Without --follow signals stays empty, so this answers false throughout and only a follower can
  // be stopped this way.
  options.stop = [&] { return signals && signals->requested(); };
  bool output_failed = false;
  const InboxSink sink{[&](const SpoolMessage& message) {
                         // Remembers whether the output was at fault, which the error branch below
                         // needs to tell a failed write from a failed read.
                         output_failed = !write_out(describe_inbox_message(message, args.json));
                         return !output_failed;
                       },
                       [&] {
                         output_failed = !flush_out();
                         return !output_failed;
                       }};
  auto result = read_inbox(args.id, options, sink);
  if (!result) {
    // What was not written was not taken either.
    say(output_failed ? std::string("cannot write to standard output\n")
                      : printable(result.error()) + "\n");
    return kExitFailure;
  }
  // Only a one-shot text run says that the spool is empty: JSON output holds nothing but records,
  // and a follower goes on waiting instead.
  if (result->shown == 0 && !args.json && !args.follow) {
    if (!write_out(describe_empty_inbox()) || !flush_out()) {
      say("cannot write to standard output\n");
      return kExitFailure;
    }
  }
  return kExitOk;
}

}  // namespace kiv::cli
