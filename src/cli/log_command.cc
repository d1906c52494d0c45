// owl log: every message of the owlery, with its receipt, read-only.
#include "cli/log_command.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "cli/format.h"
#include "cli/output.h"
#include "common/owlery/layout.h"
#include "common/platform/stop_signals.h"
#include "common/spool/spool.h"
#include "common/text/text.h"

namespace kiv::cli {
namespace {

// Prints the messages of the spools as text or JSON, once or repeatedly. run_log_command turns the
// parsed options into a LogFilter, then its show lambda reads the matching entries, formats them
// and writes them in one piece. A follower polls a signature of the owlery's markers and calls
// show again only when it differs, with the same marks and set of reported spools carried through
// the run. Text lines are built by describe_log_entry, which passes stored strings through visible
// so that they cannot control the terminal.
constexpr const char* kLogSummary = "Show every message of the owlery and whether it was seen";
constexpr const char* kLogHelp =
    "Show every message in the owls' spools, pending and taken, oldest first:\n"
    "the time it was queued (UTC), sender -> owl, its state and the first line\n"
    "of its body (--json: the whole body). The state is \"pending\", \"shown at\n"
    "TIME by WAY\" once a taker wrote it out (WAY is the hook event, idle, inbox,\n"
    "mcp or listener), \"delivered\" for one taken before receipts were kept,\n"
    "or \"expired\". IDs keep the messages to those owls, --from those from one\n"
    "sender, --since those queued since a time (2027-01-01T09:00:00Z, or an age:\n"
    "90s, 15m, 2h, 1d), --grep those whose body holds TEXT (case kept).\n"
    "--follow then shows new messages as they arrive, until Ctrl-C; it opens\n"
    "a spool only after its .has-messages marker changed.\n"
    "It only reads: it creates no home, perch or spool, and passes over a\n"
    "spool that is a link. Control characters in bodies and ids are shown as\n"
    "escapes. Messages a listener printed straight from TCP never reach a\n"
    "spool, so they are not in the log.";

// Also bounds how long a follower sleeps before it notices Ctrl-C.
constexpr auto kPoll = std::chrono::milliseconds(200);

std::string escape(unsigned value, bool wide) {
  char text[16];
  std::snprintf(text, sizeof text, wide ? "\\u%04x" : "\\x%02x", value);
  return text;
}

// The code point of the UTF-8 sequence at `text[at]`, and its length.
std::pair<unsigned, std::size_t> decode(std::string_view text, std::size_t at) {
  // Bytes are read as unsigned, since a negative char would spoil the comparisons and shifts.
  // Nothing here checks bounds or continuation bytes: the text must be valid UTF-8 and `at` the
  // start of a sequence.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2};
  // For E2 80 AE this is 0x2000 | 0 | 0x2E = 0x202E, a direction override that visible escapes.
  if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
  return {
      ((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F),
      4};
}

std::string at_time(std::int64_t seconds) {
  return iso8601_utc(std::chrono::system_clock::time_point{} + std::chrono::seconds{seconds});
}

std::string state_text(const LogEntry& entry) {
  switch (entry.state) {
    case LogState::Pending:
      return "pending";
    case LogState::Shown: {
      // Reads the receipt without testing it, so an entry in state Shown must carry one.
      std::string text = "shown at " + at_time(entry.receipt->shown_at);
      if (!entry.receipt->way.empty()) text += " by " + visible(entry.receipt->way);
      return text;
    }
    case LogState::Delivered:
      return "delivered";
    case LogState::Expired:
      return "expired";
  }
  return "pending";
}

}  // namespace

std::string visible(std::string_view raw) {
  // Repaired before the loop, because decode relies on whole, valid sequences.
  const std::string text = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [code, length] = decode(text, at);
    // C0, DEL and C1. Tab and carriage return count too, so a body's tab prints as \x09.
    const bool control = code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0);
    // Direction marks and overrides would make a terminal show text out of order.
    const bool direction = (code >= 0x202A && code <= 0x202E) ||
                           (code >= 0x2066 && code <= 0x2069) || code == 0x200E || code == 0x200F ||
                           code == 0x061C;
    if (control && code < 0x80) {
      out += escape(code, false);
    } else if (control || direction) {
      out += escape(code, true);
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

std::string describe_log_entry(const LogEntry& entry) {
  const std::string& body = entry.message.body;
  // Without a line feed this is npos, and the substr below then takes the whole body.
  const auto end = body.find('\n');
  std::string text = at_time(entry.message.created_at) + "  " +
                     (entry.message.from_id.empty() ? std::string("(anonymous)")
                                                    : visible(entry.message.from_id)) +
                     " \xE2\x86\x92 " + visible(entry.owl) + "  [" + state_text(entry) + "]  " +
                     visible(std::string_view(body).substr(0, end));
  if (end != std::string::npos) {
    std::size_t more = 0;
    // Counts the line feeds from the first one on: "a\nb\nc" has two, so its line ends in "(+2
    // lines)".
    for (std::size_t i = end; i != std::string::npos; i = body.find('\n', i + 1)) ++more;
    text += "  (+" + std::to_string(more) + (more == 1 ? " line)" : " lines)");
  }
  if (!entry.message.body_is_utf8) text += "  [not UTF-8 as stored: invalid bytes shown as U+FFFD]";
  return text + "\n";
}

std::optional<std::int64_t> parse_since(std::string_view text, std::int64_t now) {
  // Tried first; only text that is no ISO time is read as an age.
  if (auto when = parse_iso8601_utc(text)) {
    return std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
  }
  // An age needs at least one digit and its unit.
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  // A hundred years is more than any spool holds, and cannot overflow.
  const auto count = parse_decimal(text.substr(0, text.size() - 1), 36525ull * 86400 / unit);
  if (!count) return std::nullopt;
  return now - static_cast<std::int64_t>(*count) * unit;
}

CLI::App* add_log_command(CLI::App& app, LogArgs& args, const std::string& footer) {
  CLI::App* log = app.add_subcommand("log", kLogSummary);
  // Bound to a vector, so several ids may be given; with none the list stays empty.
  log->add_option("ID", args.owls, "Show only the messages to these owls");
  log->add_option("--from", args.from, "Show only the messages from this sender")->type_name("ID");
  log->add_option("--since", args.since, "Show only the messages queued since WHEN")
      ->type_name("WHEN");
  log->add_option("--grep", args.grep, "Show only the messages whose body holds TEXT")
      ->type_name("TEXT");
  log->add_flag("--follow,-f", args.follow, "Keep showing new messages as they arrive");
  log->add_flag("--json", args.json, "Print each message as one line of compact JSON");
  log->footer(std::string(kLogHelp) + "\n\n" + footer);
  return log;
}

int run_log_command(const LogArgs& args) {
  // Taken once, so that an age in --since and the first read share the same moment.
  const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
  LogFilter filter;
  filter.owls = args.owls;
  filter.from = args.from;
  filter.grep = args.grep;
  if (!args.since.empty()) {
    // Fixed for the whole run: a follower keeps this starting point and does not move it along
    // with the clock.
    filter.since = parse_since(args.since, now);
    if (!filter.since) {
      say("owl log: --since takes a time (2027-01-01T09:00:00Z) or an age (90s, 15m, 2h, 1d): " +
          visible(args.since) + "\n");
      return kExitUsage;
    }
  }
  std::optional<platform::StopSignals> signals;
  if (args.follow) {
    auto installed = platform::StopSignals::install();
    if (!installed) {
      say("owl log: cannot watch for Ctrl-C: " + installed.error().text + "\n");
      return kExitFailure;
    }
    signals.emplace(std::move(installed).value());
  }
  // Read where it is; never made by a reader.
  const auto dir = existing_owlery_dir();
  // The empty path is only a placeholder; owlery is used below only where dir is set.
  const Owlery owlery(dir ? *dir : std::filesystem::path());
  // Passed to each read_log of the run. show prints whatever that returns, so a follower depends
  // on these marks to keep messages already shown from coming again.
  LogMarks marks;
  std::vector<std::string> skipped;
  std::set<std::string> said;
  // Returns false only when the output could not be written; having nothing to print counts as
  // success. The owlery is a parameter because the follower looks it up anew at each poll.
  const auto show = [&](const Owlery& from, std::int64_t at) {
    std::string text;
    for (const LogEntry& entry : read_log(from, filter, at, &marks, &skipped)) {
      text += args.json ? log_entry_json(entry) + "\n" : describe_log_entry(entry);
    }
    // Said once per spool: a follower would repeat it at every change.
    for (const std::string& line : skipped) {
      // insert reports true only the first time a line is seen.
      if (said.insert(line).second) say("owl log: " + visible(line) + "\n");
    }
    skipped.clear();
    return text.empty() || written_out(text);
  };
  // A missing owlery is no error: a one-shot run then prints nothing and exits with success.
  if (dir && !show(owlery, now)) {
    say("cannot write to standard output\n");
    return kExitFailure;
  }
  if (!args.follow) return kExitOk;
  std::string signature = dir ? marker_signature(owlery) : std::string();
  // signals is set here, because a run without --follow has already returned. The test comes
  // between rounds, so a show under way finishes first.
  while (!signals->requested()) {
    std::this_thread::sleep_for(kPoll);
    // Looked up each round, so a follower started before the owlery exists picks it up once it
    // appears.
    const auto found = existing_owlery_dir();
    if (!found) continue;
    const Owlery current(*found);
    // No marker written since the last look: no spool is opened.
    std::string next = marker_signature(current);
    if (next == signature) continue;
    // Stored before the read, so a marker that changes while show runs differs again at the next
    // poll and leads to another read.
    signature = std::move(next);
    if (!show(current, unix_seconds(std::chrono::system_clock::now()))) {
      say("cannot write to standard output\n");
      return kExitFailure;
    }
  }
  return kExitOk;
}

}  // namespace kiv::cli
