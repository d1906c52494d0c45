// The owl program: the send, list, stop and doctor commands in a user's hands.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/complete_command.h"
#include "cli/format.h"
#include "cli/hook_command.h"
#include "cli/inbox_command.h"
#include "cli/log_command.h"
#include "cli/mcp_command.h"
#include "cli/message_body.h"
#include "cli/output.h"
#include "cli/progress_meter.h"
#include "cli/ring_command.h"
#include "cli/setup_command.h"
#include "cli/suggest.h"
#include "cli/ui_command.h"
#include "cli/whoami_command.h"
#include "common/fatal.h"
#include "common/owlery/layout.h"
#include "common/owlery/names.h"
#include "common/platform/early_start.h"
#include "common/platform/environment.h"
#include "common/platform/process.h"
#include "common/platform/program.h"
#include "common/platform/socket.h"
#include "common/platform/tcp_listener.h"
#include "common/platform/terminal.h"
#include "common/text/text.h"
#include "owl/completion.h"
#include "owl/doctor/doctor.h"
#include "owl/list.h"
#include "owl/listen.h"
#include "owl/message_limits.h"
#include "owl/outcomes.h"
#include "owl/progress.h"
#include "owl/ring.h"
#include "owl/send.h"
#include "owl/stop.h"
#include "owl/whoami.h"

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
    "line feed or carriage return. Exits 1 when the message was stored nowhere.\n"
    "\n"
    "Examples:\n"
    "  owl send bob \"the build is green\" --from alice\n"
    "  git log -1 | owl send bob - --from alice\n"
    "  owl send bob hi --json";

constexpr const char* kListSummary = "List the owls, online then offline";
constexpr const char* kListHelp =
    "List the owls: the online ones (ready, with a running process), then the\n"
    "offline ones, each with its state, the number of messages pending in its\n"
    "spool, and whether its state is live. Owls that are working are never\n"
    "listed, psyches only with --psyche.\n"
    "\n"
    "Examples:\n"
    "  owl list\n"
    "  owl list --online --live\n"
    "  owl list --json";

constexpr const char* kStopSummary = "Stop owls by id, or every owl with --all";
constexpr const char* kStopHelp =
    "Stop an owl: end its process, forget its session, then clean its perch\n"
    "(remove its markers and pending inbox messages) or, for a working owl or\n"
    "one without readable metadata, remove the perch. Several ids are stopped\n"
    "in turn; --all stops every owl and takes no id. Exits 1 when an ID had no\n"
    "perch (with --json, one record per ID, one per line).\n"
    "\n"
    "Examples:\n"
    "  owl stop bob\n"
    "  owl stop bob carol\n"
    "  owl stop --all";

constexpr const char* kDoctorSummary = "Check the health of the home, and repair with --repair";
constexpr const char* kDoctorHelp =
    "Check the health of the home: its layout, $OWL and $LIVE, stale perches,\n"
    "the registry, wrapper pid files and spool sizes. Prints one line per check\n"
    "and a summary; exits 3 when a check failed. Many perches with the same\n"
    "finding share one line; --json lists each.\n"
    "\n"
    "Examples:\n"
    "  owl doctor\n"
    "  owl doctor --repair\n"
    "  owl doctor --json --color=never";

constexpr const char* kListenSummary = "Listen for messages as an owl until Ctrl-C";
constexpr const char* kListenHelp =
    "Become the owl ID, live and listening on a loopback TCP port, until ended\n"
    "by Ctrl-C, SIGTERM or owl stop. Creates the perch when missing, writes its\n"
    "info.json, registers the address and raises its ready marker; then prints\n"
    "one line saying where it listens and one line per message that arrives.\n"
    "Frames longer than any send builds, cut short, not UTF-8 or not whole\n"
    "within 10 s of their first byte are dropped with a line on standard error;\n"
    "frames hold at most 64 MiB together (and 64 KiB on each of at most 1024\n"
    "connections), and a connection idle for 10 s is closed. It refuses an ID\n"
    "whose owl is alive, unless --replace. On Ctrl-C, SIGTERM, SIGHUP or owl\n"
    "stop it removes its registry row and ready marker, so that new messages are\n"
    "queued, and goes on reading until no connection has come for 0.3 s and all\n"
    "have ended (3 s at most); it keeps the perch and its spool. When standard\n"
    "output is closed, a message that cannot be printed goes into its own spool\n"
    "and it stops the same way.\n"
    "\n"
    "Examples:\n"
    "  owl listen bob\n"
    "  owl listen bob --address 127.0.0.1:7000\n"
    "  owl listen bob --replace --json";

constexpr const char* kHelpSummary = "Show the help of owl or of one command";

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

// Writes all of `text` and flushes; false when the stream refused it.
bool write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    return false;
  }
  return std::fflush(stream) == 0;
}

// A usage error naming `what` when `text` is not UTF-8; the system's texts
// are UTF-8 throughout, so other bytes never go further.
std::optional<Reply> refuse_unless_utf8(std::string_view what, std::string_view text) {
  if (is_valid_utf8(text)) return std::nullopt;
  return usage_error(std::string(what) + " is not UTF-8 text");
}

// For an id with no perch: a line naming the perch id nearest to it, when
// one is near enough to be the one meant (on standard error, so that the
// record stays as it is); empty otherwise. Reads the owlery's names alone.
std::string perch_hint(std::string_view id) {
  std::vector<std::string> ids;
  for (const auto& entry : completion_ids()) ids.push_back(entry.id);
  const auto best = nearest(id, ids);
  return best ? "Did you mean " + printable(*best) + "?\n" : "";
}

struct SendArgs {
  std::string target;
  std::string body;
  std::string sender;
  bool sender_given = false;  // --from, even empty: an anonymous send
  bool json = false;
};

Reply run_send(const SendArgs& args) {
  // Everything is checked before the home is resolved, so that a refused
  // command line leaves the disk as it was.
  if (auto refused = refuse_unless_utf8("TARGET", args.target)) return *refused;
  // Without --from the sender is who this session is, so the target can
  // reply; anonymous only when nothing names one.
  const std::string sender = args.sender_given ? args.sender : session_sender();
  if (auto refused = refuse_unless_utf8("SENDER", sender)) return *refused;
  if (auto refused = sender_refusal(sender)) {
    return usage_error("SENDER " + *refused);
  }
  auto body = message_body(args.body, "send");
  if (!body) {
    return body.error().usage ? usage_error(body.error().text) : failure(body.error().text);
  }
  auto result = send_result(args.target, sender, *body);
  if (!result) return failure(result.error());
  // A target that is not live may still be waiting in owl ring for this.
  const auto ring_wait =
      result->status == SendStatus::Queued ? ring_wait_left(args.target) : std::nullopt;
  Reply reply{args.json ? to_json(*result) + "\n" : describe_send(*result, ring_wait),
              {},
              send_exit_status(*result)};
  if (result->status == SendStatus::NoPerch) reply.err = perch_hint(args.target);
  return reply;
}

struct ListArgs {
  bool online = false;
  bool live = false;
  bool psyche = false;
  bool json = false;
};

Reply run_list(const ListArgs& args) {
  const ListOutcome outcome = list_result(args.online, args.live, args.psyche);
  return Reply{args.json ? to_json(outcome) + "\n" : describe_list(outcome, idle_owls(outcome)),
               {},
               kExitOk};
}

struct StopArgs {
  std::vector<std::string> ids;
  bool all = false;
  bool json = false;
};

Reply run_stop(const StopArgs& args) {
  // Refused here, before anything resolves the home, so that a wrong command
  // line leaves the disk as it was.
  if (!args.all && args.ids.empty()) return usage_error(kStopNeedsTarget);
  for (const auto& id : args.ids) {
    if (auto refused = refuse_unless_utf8("ID", id)) return *refused;
  }
  if (args.all && !args.ids.empty()) {
    return usage_error("stop takes IDs or --all, not both (given " + printable(args.ids.front()) +
                       " and --all); nothing was stopped");
  }
  Reply reply;
  if (args.all) {
    auto result = stop_result(std::nullopt, true);
    if (!result) return failure(result.error());
    reply.out = args.json ? to_json(*result) + "\n" : describe_stop(*result);
    return reply;
  }
  for (const auto& stopped : stop_each(args.ids)) {
    reply.out += args.json ? to_json(stopped.outcome) + "\n"
                           : describe_stop(stopped.outcome, stopped.had_perch);
    if (!stopped.had_perch) reply.status = kExitFailure;
  }
  return reply;
}

// Runs `work` with a progress line on standard error when that is a
// terminal (a person is watching); the line is wiped before the reply is
// written, and nothing of it ever reaches standard output or a pipe.
template <class Work>
Reply with_progress(Work work) {
  if (!platform::stderr_is_terminal()) return work();
  platform::wipe_line_on_interrupt();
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
  // The listener's limits, lowered by tests so that floods stay small and
  // deadlines short; not shown in the help.
  std::size_t max_buffered = FrameLimits{}.buffered_bytes;
  std::uint32_t small_frame = FrameLimits{}.small_frame_bytes;
  std::int64_t frame_deadline_ms = FrameLimits{}.frame_deadline.count();
  std::int64_t idle_close_ms = FrameLimits{}.idle_close.count();
  std::size_t max_connections = platform::ConnectionLimits{}.max_connections;
  std::int64_t evict_after_ms = platform::ConnectionLimits{}.evict_after.count();
};

Reply run_listen(const ListenArgs& args) {
  if (!valid_id(args.id)) return usage_error(kBadId + printable(args.id));
  if (const auto refused = new_owl_id_refusal(args.id)) {
    return usage_error("ID " + printable(args.id) + " " + *refused);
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
  options.frames.buffered_bytes = args.max_buffered;
  options.frames.small_frame_bytes = args.small_frame;
  options.frames.frame_deadline = std::chrono::milliseconds(args.frame_deadline_ms);
  options.frames.idle_close = std::chrono::milliseconds(args.idle_close_ms);
  options.connections.max_connections = args.max_connections;
  options.connections.evict_after = std::chrono::milliseconds(args.evict_after_ms);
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

// Whether this run's output is coloured, by --color and the conventions of
// NO_COLOR and TERM.
bool colour_wanted(ColourMode mode) {
  return use_colour(mode, platform::stdout_is_terminal(), platform::read_env("NO_COLOR").value,
                    platform::read_env("TERM").value);
}

Reply run_doctor(const DoctorArgs& args, ColourMode colour) {
  const DoctorOutcome outcome = doctor_result(args.repair);
  Reply reply;
  if (args.json) {
    reply.out = to_json(outcome) + "\n";
  } else {
    reply.out = describe_doctor(outcome, colour_wanted(colour));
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

// A subcommand's help after its options: what it does, then examples.
std::string footer(const char* text) { return std::string("\n") + text; }

// The program's help after its commands: the home and the exit statuses,
// said once here rather than in every command's help.
std::string program_footer() {
  return std::string("\n") + kHomeHelp + "\n\n" + exit_status_help() +
         "\nEvery command takes --help (with examples); most take --json.";
}

// One line per command: its name and its summary, in the order they were
// added.
std::string command_list(const CLI::App& app) {
  auto commands = app.get_subcommands({});
  // Hidden commands (for the shells) have no group.
  std::erase_if(commands, [](const CLI::App* command) { return command->get_group().empty(); });
  std::size_t width = 0;
  for (const auto* command : commands) width = std::max(width, command->get_name().size());
  std::string text = "Commands:\n";
  for (const auto* command : commands) {
    text += "  " + command->get_name() + std::string(width - command->get_name().size() + 2, ' ') +
            command->get_description() + "\n";
  }
  return text;
}

// What bare `owl` prints: what the program is and its commands.
std::string overview(const CLI::App& app) {
  return std::string(kProgramHelp) + "\n\nUsage: owl COMMAND [ARGUMENTS] [--json]\n\n" +
         command_list(app) +
         "\nRun 'owl help COMMAND' for a command's help and examples, 'owl --help' for\n"
         "where the home is and the exit statuses.\n";
}

// The usage error for a word that names no command, with the nearest
// command's name when one is near enough to be the one meant.
Reply unknown_command(const CLI::App& app, std::string_view word) {
  std::vector<std::string> names;
  for (const auto* command : app.get_subcommands({})) {
    if (!command->get_group().empty()) names.push_back(command->get_name());
  }
  const auto best = nearest(word, names);
  std::string text = "owl: unknown command '" + printable(word) + "'";
  text += best ? "; did you mean '" + *best + "'?" : "; run 'owl help' for the list of commands";
  return usage_error(text);
}

// For a command line that CLI11 refused: the first word that looks like a
// long option but is none of the command it stands after (a subcommand
// such as "setup claude" counts as reached when its name came first) or of
// the commands around it, named with the nearest one that is, as a line of
// its own; empty when there is no such word.
std::string unknown_flag_hint(const CLI::App& app, const CLI::App& command, int from, int argc,
                              char** argv) {
  std::vector<const CLI::App*> path = {&app};
  if (&command != &app) path.push_back(&command);
  const auto names_along = [&] {
    std::vector<std::string> names;
    for (const auto* each : path) {
      for (const auto* option : each->get_options()) {
        if (option->get_group().empty()) continue;  // hidden
        for (const auto& name : option->get_lnames()) names.push_back("--" + name);
      }
    }
    return names;
  };
  for (int i = from; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    if (!word.starts_with("--")) {
      for (const auto* sub : path.back()->get_subcommands({})) {
        if (!sub->get_group().empty() && sub->get_name() == word) {
          path.push_back(sub);
          break;
        }
      }
      continue;
    }
    const std::vector<std::string> names = names_along();
    const std::string name(word.substr(0, word.find('=')));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    std::string who = "owl";
    for (std::size_t k = 1; k < path.size(); ++k) who += " " + path[k]->get_name();
    const auto best = nearest(name, names);
    return printable(name) + " is not an option of " + who +
           (best ? "; did you mean " + *best + "?" : "") + "\n";
  }
  return {};
}

// The index in argv of the first word that is no option of the program
// itself (the command), or argc when there is none.
int command_index(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--color") {
      ++i;  // its value
    } else if (word == "--" || !word.starts_with('-')) {
      return word == "--" ? std::min(i + 1, argc) : i;
    }
  }
  return argc;
}

// A usage error when a word from `from` on gives a value to a flag of
// `command` (or of the program), as in --take=0: flags take none, and
// reading "0" as false would surprise.
std::optional<Reply> refuse_flag_values(const CLI::App& app, const CLI::App& command, int from,
                                        int argc, char** argv) {
  for (int i = from; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    if (!word.starts_with("--")) continue;
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name(word.substr(0, equals));
    const CLI::Option* option = command.get_option_no_throw(name);
    if (option == nullptr) option = app.get_option_no_throw(name);
    if (option != nullptr && option->get_expected_max() == 0) {
      const std::string prefix = &command == &app ? "owl" : "owl " + command.get_name();
      return usage_error(prefix + ": " + name + " is a flag and takes no value (given " +
                         printable(word) + ")");
    }
  }
  return std::nullopt;
}

// What one command does once its command line is parsed: it writes its
// output and returns the exit status.
struct Command {
  CLI::App* app;
  std::function<int()> run;
};

int run(int argc, char** argv) {
  CLI::App app{kProgramHelp, "owl"};
  app.set_version_flag("-V,--version", std::string("owl ") + KIV_VERSION,
                       "Print the program's version and exit");
  app.require_subcommand(0, 1);
  // "/x" is a message or an id like any other, as on every system, never an
  // option.
  app.allow_windows_style_options(false);
  app.footer(program_footer());
  std::string colour_text = "auto";
  app.add_option("--color", colour_text,
                 "When to colour the output: auto (a terminal, unless NO_COLOR is\n"
                 "set and not empty or TERM is dumb), always or never")
      ->type_name("WHEN")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  const auto colour = [&] {
    if (colour_text == "always") return ColourMode::Always;
    if (colour_text == "never") return ColourMode::Never;
    return ColourMode::Auto;
  };
  std::vector<Command> commands;

  SendArgs send_args;
  CLI::App* send = app.add_subcommand("send", kSendSummary);
  send->add_option("TARGET", send_args.target, "The id of the owl to send to (its perch's name)")
      ->required();
  send->add_option("BODY", send_args.body,
                   "The message; - reads the whole message from standard input")
      ->required();
  CLI::Option* send_from =
      send->add_option("--from", send_args.sender,
                       "The id of the sending owl, to which a reply goes (default: $OWL, else\n"
                       "this session's owl by $CLAUDE_CODE_SESSION_ID; anonymous when neither\n"
                       "names one, or with --from '')")
          ->type_name("SENDER");
  send->add_flag("--json", send_args.json, kJsonHelp);
  send->footer(footer(kSendHelp));
  commands.push_back({send, [&, send_from] {
                        send_args.sender_given = send_from->count() > 0;
                        return finish(run_send(send_args));
                      }});

  ListArgs list_args;
  CLI::App* list = app.add_subcommand("list", kListSummary);
  list->add_flag("--online", list_args.online, "Only owls that are online");
  list->add_flag("--live", list_args.live, "Only owls whose state is live");
  list->add_flag("--psyche", list_args.psyche, "Also owls whose state is psyche");
  list->add_flag("--json", list_args.json, kJsonHelp);
  list->footer(footer(kListHelp));
  commands.push_back(
      {list, [&] { return finish(with_progress([&] { return run_list(list_args); })); }});

  StopArgs stop_args;
  CLI::App* stop = app.add_subcommand("stop", kStopSummary);
  stop->add_option("ID", stop_args.ids, "The ids of the owls to stop");
  stop->add_flag("--all", stop_args.all, "Stop every owl of the owlery (no ID then)");
  stop->add_flag("--json", stop_args.json, kJsonHelp);
  stop->footer(footer(kStopHelp));
  commands.push_back(
      {stop, [&] { return finish(with_progress([&] { return run_stop(stop_args); })); }});

  DoctorArgs doctor_args;
  CLI::App* doctor = app.add_subcommand("doctor", kDoctorSummary);
  doctor->add_flag("--repair", doctor_args.repair,
                   "Remove the ready marker of stale perches, registry entries of dead\n"
                   "processes and wrapper pid files of dead processes");
  doctor->add_flag("--json", doctor_args.json, kJsonHelp);
  doctor->footer(footer(kDoctorHelp));
  commands.push_back(
      {doctor,
       [&] { return finish(with_progress([&] { return run_doctor(doctor_args, colour()); })); }});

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
  // Hidden (group ""): for tests, which lower the limits.
  listen->add_option("--max-buffered", listen_args.max_buffered)->group("");
  listen->add_option("--small-frame", listen_args.small_frame)->group("");
  listen->add_option("--frame-deadline-ms", listen_args.frame_deadline_ms)
      ->check(CLI::NonNegativeNumber)
      ->group("");
  listen->add_option("--idle-close-ms", listen_args.idle_close_ms)
      ->check(CLI::NonNegativeNumber)
      ->group("");
  listen->add_option("--max-connections", listen_args.max_connections)->group("");
  listen->add_option("--evict-after-ms", listen_args.evict_after_ms)
      ->check(CLI::NonNegativeNumber)
      ->group("");
  listen->footer(footer(kListenHelp));
  commands.push_back({listen, [&] { return finish(run_listen(listen_args)); }});

  InboxArgs inbox_args;
  commands.push_back(
      {add_inbox_command(app, inbox_args,
                         footer("Examples:\n  owl inbox bob\n  owl inbox bob --take\n"
                                "  owl inbox bob --follow --take")),
       [&] { return run_inbox_command(inbox_args); }});

  LogArgs log_args;
  commands.push_back(
      {add_log_command(app, log_args,
                       footer("Examples:\n  owl log\n  owl log bob --from alice --since 1h\n"
                              "  owl log --follow --json")),
       [&] { return run_log_command(log_args); }});

  UiArgs ui_args;
  commands.push_back({add_ui_command(app, ui_args,
                                     footer("Examples:\n  owl ui\n  owl ui --open\n"
                                            "  owl ui --address 127.0.0.1:8765 --new-token")),
                      [&] { return run_ui_command(ui_args); }});

  WhoamiArgs whoami_args;
  commands.push_back(
      {add_whoami_command(app, whoami_args, footer("Examples:\n  owl whoami\n  owl whoami --json")),
       [&] { return run_whoami_command(whoami_args); }});

  RingArgs ring_args;
  commands.push_back(
      {add_ring_command(app, ring_args,
                        footer("Examples:\n  owl ring bob \"are the tests green?\" --from alice\n"
                               "  owl ring bob - --timeout 10 < question.txt")),
       [&] { return run_ring_command(ring_args); }});

  add_hook_command(app);
  SetupArgs setup_args;
  CLI::App* setup_claude = add_setup_command(app, setup_args);
  commands.push_back(
      {setup_claude, [&] {
         SetupReply setup = run_setup(setup_args, *setup_claude);
         return finish(Reply{std::move(setup.out), std::move(setup.err), setup.status});
       }});
  McpArgs mcp_args;
  commands.push_back({add_mcp_command(app, mcp_args), [&] { return run_mcp(mcp_args); }});

  // Added last, so that it follows every command in the lists.
  std::string help_topic;
  std::string program_help;  // made once every command is added
  CLI::App* help = app.add_subcommand("help", kHelpSummary);
  help->add_option("COMMAND", help_topic, "The command to explain (all of owl when left out)");
  help->footer(footer("Examples:\n  owl help\n  owl help send"));
  commands.push_back({help, [&] {
                        if (help_topic.empty()) return finish(Reply{program_help, {}, kExitOk});
                        for (const auto* command : app.get_subcommands({})) {
                          if (command->get_name() == help_topic) {
                            return finish(Reply{command->help("owl"), {}, kExitOk});
                          }
                        }
                        return finish(unknown_command(app, help_topic));
                      }});

  CompleteArgs complete_args;
  commands.push_back({add_complete_command(app, complete_args), [&] {
                        return finish(Reply{run_complete_command(app, complete_args), {}, kExitOk});
                      }});

  // Every command's options may also come after the command's name, as in
  // "owl doctor --color=never".
  for (auto* command : app.get_subcommands({})) command->fallthrough();

  if (argc <= 1) return finish(Reply{overview(app), {}, kExitOk});
  const int at = command_index(argc, argv);
  const CLI::App* named = nullptr;
  if (at < argc) {
    for (const auto* command : app.get_subcommands({})) {
      if (command->get_name() == argv[at]) named = command;
    }
    if (named == nullptr) return finish(unknown_command(app, argv[at]));
  }
  if (auto refused = refuse_flag_values(app, app, 1, at, argv)) return finish(*refused);
  if (named != nullptr) {
    if (auto refused = refuse_flag_values(app, *named, at + 1, argc, argv)) {
      return finish(*refused);
    }
  }

  // Made before parsing: once a command is parsed, CLI11 answers with its help.
  program_help = app.help();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    return finish(Reply{out.str(), err.str(), kExitOk});
  } catch (const CLI::CallForAllHelp& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    return finish(Reply{out.str(), err.str(), kExitOk});
  } catch (const CLI::CallForVersion& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    return finish(Reply{out.str(), err.str(), kExitOk});
  } catch (const CLI::ParseError& e) {
    // Named by the command it concerns, with where to read how it is used.
    const std::string who = named != nullptr ? "owl " + named->get_name() : "owl";
    const std::string hint = unknown_flag_hint(app, named != nullptr ? *named : app,
                                               named != nullptr ? at + 1 : 1, argc, argv);
    return finish(usage_error(who + ": " + e.what() + "\n" + hint + "Run '" + who +
                              " --help' for its usage and examples."));
  }

  for (const auto& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  return finish(Reply{overview(app), {}, kExitOk});
}

}  // namespace
}  // namespace kiv::cli

// The answers that need none of the program's static setup: the version,
// and the mail hooks when no mail waits.
int kiv::platform::early_front(int argc, char** argv) {
  if (argc == 2 &&
      (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    // The same line as the parser's version flag prints.
    return std::fputs("owl " KIV_VERSION "\n", stdout) >= 0 && std::fflush(stdout) == 0
               ? kiv::cli::kExitOk
               : kiv::cli::kExitFailure;
  }
  return kiv::cli::quiet_hook_front(argc, argv);
}

int main(int argc, char** argv) {
  try {
    kiv::platform::use_binary_stdio();
    kiv::platform::ProgramArguments args(argc, argv);
    if (const int status = kiv::platform::run_early_front(args.argc(), args.argv()); status >= 0) {
      return status;
    }
    if (kiv::cli::is_hook_command(args.argc(), args.argv())) {
      return kiv::cli::run_hook_command(args.argc(), args.argv());
    }
    return kiv::cli::run(args.argc(), args.argv());
  } catch (const kiv::FatalError& e) {
    std::fputs(kiv::fatal_report(e).c_str(), stderr);
  } catch (const std::exception& e) {
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
  } catch (...) {
    std::fputs("unexpected failure\n", stderr);
  }
  return kiv::cli::kExitFailure;
}
