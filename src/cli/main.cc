// The owl program: the send, list, stop and doctor commands in a user's hands.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "cli/format.h"
#include "cli/hook_command.h"
#include "cli/mcp_command.h"
#include "cli/inbox_command.h"
#include "cli/progress_meter.h"
#include "cli/ring_command.h"
#include "cli/setup_command.h"
#include "cli/whoami_command.h"
#include "common/fatal.h"
#include "common/owlery/layout.h"
#include "common/owlery/names.h"
#include "common/platform/environment.h"
#include "common/platform/process.h"
#include "common/platform/program.h"
#include "common/platform/socket.h"
#include "common/platform/tcp_listener.h"
#include "common/platform/terminal.h"
#include "common/text/text.h"
#include "owl/doctor/doctor.h"
#include "owl/list.h"
#include "owl/listen.h"
#include "owl/message_limits.h"
#include "owl/outcomes.h"
#include "owl/progress.h"
#include "owl/send.h"
#include "owl/stop.h"

namespace kiv::cli {
namespace {

constexpr const char* kProgramHelp =
    "owl: the command line of the kiv owl tool. It sends messages to owls (agent\n"
    "sessions on this machine), lists them, stops them, checks the health of\n"
    "their home, listens as an owl and reads an owl's inbox.";

constexpr const char* kHomeHelp =
    "Home: the owls' files live in the home directory, which is\n"
    "  $KIV_HOME when set and not empty; else\n"
    "  $LOCALAPPDATA/kiv; else\n"
    "  $USERPROFILE/AppData/Local/kiv; else, where USERPROFILE is absent (Linux),\n"
    "  $XDG_DATA_HOME/kiv when that is an absolute path, then $HOME/.local/share/kiv.\n"
    "The home and its owlery are created when missing.";

constexpr const char* kExitHelp =
    "Exit status: 0 when the command returned its result (for doctor: when no\n"
    "check failed); 1 when it failed (the home cannot be found or created, or a\n"
    "message was neither delivered nor stored); 2 for a usage error; 3 when\n"
    "doctor found a failing check.";

constexpr const char* kJsonHelp =
    "Print the result record as one line of compact JSON instead of text";

constexpr const char* kSendSummary = "Send a message to an owl";
constexpr const char* kSendHelp =
    "Send a message to an owl. Prints whether it was sent (the owl is live),\n"
    "queued in the owl's spool (the owl has a perch but is not live), not sent\n"
    "because no perch has that id, or refused as empty after trimming white space.\n"
    "A BODY that begins with a dash goes after --, as in: owl send bob -- -x\n"
    "Ids and the message must be UTF-8 text; a message is at most 16 MiB\n"
    "(16777216 bytes); a sender (--from) is at most 4096 bytes and holds no\n"
    "line feed or carriage return.";

constexpr const char* kListSummary = "List the owls, online then offline";
constexpr const char* kListHelp =
    "List the owls: the online ones (ready, with a running process), then the\n"
    "offline ones, each with its state, the number of messages pending in its\n"
    "spool, and whether its state is live. Owls that are working are never\n"
    "listed, psyches only with --psyche.";

constexpr const char* kStopSummary = "Stop one owl, or every owl with --all";
constexpr const char* kStopHelp =
    "Stop an owl: end its process, forget its session, then clean its perch\n"
    "(remove its markers and pending inbox messages) or, for a working owl or\n"
    "one without readable metadata, remove the perch. --all stops every owl.";

constexpr const char* kDoctorSummary = "Check the health of the home, and repair with --repair";
constexpr const char* kDoctorHelp =
    "Check the health of the home: its layout, $OWL and $LIVE, stale perches,\n"
    "the registry, wrapper pid files and spool sizes. Prints one line per check\n"
    "and a summary; exits 3 when a check failed.";

constexpr const char* kListenSummary = "Listen for messages as an owl until Ctrl-C";
constexpr const char* kListenHelp =
    "Become the owl ID, live and listening on a loopback TCP port, until ended\n"
    "by Ctrl-C, SIGTERM or owl stop. Creates the perch when missing, writes its\n"
    "info.json, registers the address and raises its ready marker; then prints\n"
    "one line saying where it listens and one line per message that arrives.\n"
    "Frames longer than any send builds, cut short or not UTF-8 are dropped\n"
    "with a line on standard error. It refuses an ID whose owl is alive, unless\n"
    "--replace. On Ctrl-C, SIGTERM, SIGHUP or owl stop it removes its registry\n"
    "row and ready marker, so that new messages are queued, and goes on reading\n"
    "until no connection has come for 0.3 s and all have ended (3 s at most);\n"
    "it keeps the perch and its spool. When standard output is closed, a message\n"
    "that cannot be printed goes into its own spool and it stops the same way.";

constexpr const char* kBadId = "not a valid owl id (empty, . or .., or holding / \\ : or NUL): ";

// What one command has to say: standard output, standard error and the exit
// status. Written only after the command has finished, so that nothing but
// the record or the text for a person reaches standard output.
struct Reply {
  std::string out;
  std::string err;
  int status = kExitOk;
};

Reply failure(std::string text) { return Reply{{}, std::move(text) + "\n", kExitFailure}; }

Reply usage_error(std::string text) { return Reply{{}, std::move(text) + "\n", kExitUsage}; }

// Standard input, read up to one byte past `limit` so that a longer input is
// seen as such without being held whole; nothing when it cannot be read.
std::optional<std::string> read_standard_input(std::size_t limit) {
  std::string text;
  char buffer[65536];
  while (text.size() <= limit) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
    const std::size_t n = std::fread(buffer, 1, want, stdin);
    text.append(buffer, n);
    if (n < want) break;
  }
  if (std::ferror(stdin)) return std::nullopt;
  return text;
}

// A usage error naming `what` when `text` is not UTF-8; the system's texts
// are UTF-8 throughout, so other bytes never go further.
std::optional<Reply> refuse_unless_utf8(std::string_view what, std::string_view text) {
  if (is_valid_utf8(text)) return std::nullopt;
  return usage_error(std::string(what) + " is not UTF-8 text");
}

struct SendArgs {
  std::string target;
  std::string body;
  std::string sender;
  bool json = false;
};

Reply run_send(const SendArgs& args) {
  // Everything is checked before the home is resolved, so that a refused
  // command line leaves the disk as it was.
  if (auto refused = refuse_unless_utf8("TARGET", args.target)) return *refused;
  if (auto refused = refuse_unless_utf8("SENDER", args.sender)) return *refused;
  if (auto refused = sender_refusal(args.sender)) {
    return usage_error("SENDER " + *refused);
  }
  std::string body = args.body;
  std::string_view source = "BODY";
  if (body == "-") {
    auto input = read_standard_input(kMaxBodyBytes);
    if (!input) return failure("cannot read the message from standard input");
    body = std::move(*input);
    source = "the message from standard input";
  }
  if (body.size() > kMaxBodyBytes) {
    return usage_error(std::string(source) + " is longer than " + std::to_string(kMaxBodyBytes) +
                       " bytes");
  }
  if (auto refused = refuse_unless_utf8(source, body)) return *refused;
  auto result = send_result(args.target, args.sender, body);
  if (!result) return failure(result.error());
  return Reply{args.json ? to_json(*result) + "\n" : describe_send(*result), {}, kExitOk};
}

struct ListArgs {
  bool online = false;
  bool live = false;
  bool psyche = false;
  bool json = false;
};

Reply run_list(const ListArgs& args) {
  const ListOutcome outcome = list_result(args.online, args.live, args.psyche);
  return Reply{args.json ? to_json(outcome) + "\n" : describe_list(outcome), {}, kExitOk};
}

struct StopArgs {
  std::optional<std::string> id;
  bool all = false;
  bool json = false;
};

Reply run_stop(const StopArgs& args) {
  // Refused here, before anything resolves the home, so that a wrong command
  // line leaves the disk as it was.
  if (!args.all && !args.id) return usage_error(kStopNeedsTarget);
  if (args.id) {
    if (auto refused = refuse_unless_utf8("ID", *args.id)) return *refused;
  }
  std::optional<std::string_view> id;
  if (args.id) id = *args.id;
  auto result = stop_result(id, args.all);
  if (!result) return failure(result.error());
  return Reply{args.json ? to_json(*result) + "\n" : describe_stop(*result), {}, kExitOk};
}

// Writes all of `text` and flushes; false when the stream refused it.
bool write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    return false;
  }
  return std::fflush(stream) == 0;
}

// Runs `work` with a progress line on standard error when that is a
// terminal (a person is watching); the line is wiped before the reply is
// written, and nothing of it ever reaches standard output or a pipe.
template <class Work>
Reply with_progress(Work work) {
  if (!platform::stderr_is_terminal()) return work();
  ProgressMeter meter([](std::string_view text) { write_all(stderr, text); },
                      [] { return ProgressMeter::Clock::now(); });
  ScopedProgressReporter scope(meter);
  return work();
}

bool valid_id(std::string_view id) { return is_valid_owl_id(id) && is_valid_utf8(id); }

struct ListenArgs {
  std::string id;
  std::string address = "127.0.0.1:0";
  bool json = false;
  bool replace = false;
};

Reply run_listen(const ListenArgs& args) {
  if (!valid_id(args.id)) return usage_error(kBadId + printable(args.id));
  if (names::is_owlery_file_name(args.id)) {
    return usage_error("ID names one of the owlery's own files, not an owl: " + args.id);
  }
  const auto address = platform::parse_socket_address(args.address);
  if (!address || !platform::is_loopback(*address)) {
    return usage_error(
        "--address takes a numeric loopback address and port, such as "
        "127.0.0.1:0 or [::1]:7000, not " +
        printable(args.address));
  }
  // Printed as they happen, not at the end: the command runs until stopped.
  ListenEvents events;
  events.on_ready = [&](std::string_view bound) {
    write_all(stdout,
              describe_listening(args.id, bound, platform::current_process_id(), args.json));
  };
  bool output_lost = false;
  events.on_message = [&](const ReceivedMessage& message, std::int64_t received_at) {
    if (write_all(stdout, describe_received(message, received_at, args.json))) return true;
    output_lost = true;
    write_all(stderr, "owl listen: standard output is closed; the message goes to " +
                          printable(args.id) + "'s spool (owl inbox " + printable(args.id) +
                          ") and the listener stops\n");
    return false;
  };
  events.on_dropped = [](std::string_view problem) {
    write_all(stderr, "owl listen: dropped: " + std::string(problem) + "\n");
  };
  ListenOptions options;
  options.replace = args.replace;
  auto result = listen_until_stopped(args.id, *address, events, options);
  if (!result) return failure("owl listen: " + result.error());
  // Its messages are safe in the spool, but it did not run until asked to
  // stop.
  if (output_lost) return Reply{{}, {}, kExitFailure};
  return Reply{};
}

struct DoctorArgs {
  bool repair = false;
  bool json = false;
};

Reply run_doctor(const DoctorArgs& args) {
  const DoctorOutcome outcome = doctor_result(args.repair);
  Reply reply;
  if (args.json) {
    reply.out = to_json(outcome) + "\n";
  } else {
    const bool no_color = platform::read_env("NO_COLOR").state != platform::EnvValue::State::Absent;
    reply.out = describe_doctor(outcome, use_colour(platform::stdout_is_terminal(), no_color));
  }
  reply.status = doctor_failed(outcome) ? kExitDoctorFailed : kExitOk;
  return reply;
}

int finish(const Reply& reply) {
  if (!write_all(stdout, reply.out)) {
    write_all(stderr, "cannot write to standard output\n");
    return kExitFailure;
  }
  write_all(stderr, reply.err);
  return reply.status;
}

std::string footer(const char* extra = nullptr) {
  std::string text;
  if (extra != nullptr) {
    text += extra;
    text += "\n\n";
  }
  text += kHomeHelp;
  text += "\n\n";
  text += kExitHelp;
  return text;
}

int run(int argc, char** argv) {
  CLI::App app{kProgramHelp, "owl"};
  app.set_version_flag("--version", std::string("owl ") + KIV_VERSION,
                       "Print the program's version and exit");
  app.require_subcommand(1);
  // "/x" is a message or an id like any other, as on every system, never an
  // option.
  app.allow_windows_style_options(false);
  app.footer(footer("Every command takes --json and --help; try: owl send --help"));

  SendArgs send_args;
  CLI::App* send = app.add_subcommand("send", kSendSummary);
  send->add_option("TARGET", send_args.target, "The id of the owl to send to (its perch's name)")
      ->required();
  send->add_option("BODY", send_args.body,
                   "The message; - reads the whole message from standard input")
      ->required();
  send->add_option("--from", send_args.sender,
                   "The id of the sending owl, to which a reply goes (anonymous when left out)")
      ->type_name("SENDER");
  send->add_flag("--json", send_args.json, kJsonHelp);
  send->footer(footer(kSendHelp));

  ListArgs list_args;
  CLI::App* list = app.add_subcommand("list", kListSummary);
  list->add_flag("--online", list_args.online, "Only owls that are online");
  list->add_flag("--live", list_args.live, "Only owls whose state is live");
  list->add_flag("--psyche", list_args.psyche, "Also owls whose state is psyche");
  list->add_flag("--json", list_args.json, kJsonHelp);
  list->footer(footer(kListHelp));

  StopArgs stop_args;
  std::string stop_id;
  CLI::App* stop = app.add_subcommand("stop", kStopSummary);
  CLI::Option* id_option = stop->add_option("ID", stop_id, "The id of the owl to stop");
  stop->add_flag("--all", stop_args.all, "Stop every owl of the owlery (ID is then ignored)");
  stop->add_flag("--json", stop_args.json, kJsonHelp);
  stop->footer(footer(kStopHelp));

  DoctorArgs doctor_args;
  CLI::App* doctor = app.add_subcommand("doctor", kDoctorSummary);
  doctor->add_flag("--repair", doctor_args.repair,
                   "Remove the ready marker of stale perches, registry entries of dead\n"
                   "processes and wrapper pid files of dead processes");
  doctor->add_flag("--json", doctor_args.json, kJsonHelp);
  doctor->footer(footer(kDoctorHelp));

  ListenArgs listen_args;
  CLI::App* listen = app.add_subcommand("listen", kListenSummary);
  listen->add_option("ID", listen_args.id, "The id to listen as (the perch's name)")->required();
  listen
      ->add_option("--address", listen_args.address,
                   "The loopback address and port to listen on (default 127.0.0.1:0,\n"
                   "a port the system picks)")
      ->type_name("ADDR");
  listen->add_flag("--replace", listen_args.replace,
                   "When the owl ID is alive, stop it (as owl stop does) and take its place");
  listen->add_flag("--json", listen_args.json,
                   "Print each message (and the first line) as one line of compact JSON");
  listen->footer(footer(kListenHelp));

  InboxArgs inbox_args;
  CLI::App* inbox = add_inbox_command(app, inbox_args, footer());

  WhoamiArgs whoami_args;
  CLI::App* whoami = add_whoami_command(app, whoami_args, footer());

  RingArgs ring_args;
  CLI::App* ring = add_ring_command(app, ring_args, footer());

  add_hook_command(app);
  SetupArgs setup_args;
  CLI::App* setup_claude = add_setup_command(app, setup_args);
  McpArgs mcp_args;
  CLI::App* mcp = add_mcp_command(app, mcp_args);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version go to standard output with status 0; every other
    // parse error is a usage error.
    std::ostringstream out, err;
    const int code = app.exit(e, out, err);
    return finish(Reply{out.str(), err.str(), code == 0 ? kExitOk : kExitUsage});
  }

  if (id_option->count() > 0) stop_args.id = stop_id;

  if (send->parsed()) return finish(run_send(send_args));
  if (list->parsed()) return finish(with_progress([&] { return run_list(list_args); }));
  if (stop->parsed()) return finish(with_progress([&] { return run_stop(stop_args); }));
  if (doctor->parsed()) return finish(with_progress([&] { return run_doctor(doctor_args); }));
  if (listen->parsed()) return finish(run_listen(listen_args));
  if (inbox->parsed()) return run_inbox_command(inbox_args);
  if (whoami->parsed()) return run_whoami_command(whoami_args);
  if (ring->parsed()) return run_ring_command(ring_args);
  if (setup_claude->parsed()) {
    SetupReply setup = run_setup(setup_args, *setup_claude);
    return finish(Reply{std::move(setup.out), std::move(setup.err), setup.status});
  }
  if (mcp->parsed()) return run_mcp(mcp_args);
  return finish(usage_error(
      "a command is required: send, ring, list, stop, doctor, listen, inbox, whoami, hook, "
      "setup or mcp"));
}

}  // namespace
}  // namespace kiv::cli

int main(int argc, char** argv) {
  try {
    kiv::platform::use_binary_stdio();
    kiv::platform::ProgramArguments args(argc, argv);
    if (kiv::cli::is_hook_command(args.argc(), args.argv())) {
      return kiv::cli::run_hook_command(args.argc(), args.argv());
    }
    return kiv::cli::run(args.argc(), args.argv());
  } catch (const kiv::FatalError& e) {
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
  } catch (const std::exception& e) {
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
  } catch (...) {
    std::fputs("unexpected failure\n", stderr);
  }
  return kiv::cli::kExitFailure;
}
