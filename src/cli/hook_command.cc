// `owl hook EVENT`: its own small argument reader, the host's input read
// whole, and the answer written before anything is taken.
#include "cli/hook_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/fatal.h"
#include "common/platform/environment.h"
#include "common/platform/file_names.h"
#include "common/platform/program.h"
#include "common/text/text.h"
#include "owl/session/idle_waiter.h"
#include "owl/session/quiet_hook.h"
#include "owl/session/session.h"

namespace kiv::cli {
namespace {

constexpr const char* kHookSummary =
    "Run one of the agent host's hooks (owl setup claude installs them)";
constexpr const char* kHookHelp =
    "Run as a Claude Code hook: reads the host's JSON on standard input.\n"
    "  session-start  make this session an owl: perch, info.json, session cache,\n"
    "                 OWL and LIVE in $CLAUDE_ENV_FILE, ready; tells the agent who\n"
    "                 it is, who is online and any mail waiting\n"
    "  prompt         before each prompt: pending mail as added context\n"
    "  post-tool      after each tool call: the same\n"
    "  stop           when the agent stops with mail pending: go on and read it\n"
    "                 (--no-wake: only tell the user), at most 3 times in a row\n"
    "                 without a prompt between; then only tell the user\n"
    "  idle           run in the background after a stop: wait for mail and wake\n"
    "                 the idle session with it (exit status 2, the mail on\n"
    "                 standard error); ends on its own after --max-wait seconds\n"
    "                 (86340 by default), and at the next prompt, session end, a\n"
    "                 newer stop or the host's exit, printing nothing\n"
    "  session-end    take the owl offline (perch, info.json and spool stay)\n"
    "A subagent's events, and post-tool after MCP tools or the agent tool, take\n"
    "no mail. Without mail a hook prints nothing. Each answer holds at most\n"
    "10,000 characters (the host's cap); what does not fit stays pending and the\n"
    "answer says how many wait. Messages are marked delivered only after the\n"
    "answer showing them has been written, each by one hook only. Errors give\n"
    "one line on standard error and exit status 1; only idle exits 2, and only\n"
    "with mail it wrote.";

// The host's input is read up to this many bytes (a tool's output can be
// large); the rest is read and dropped, so the host never writes into a
// closed pipe.
constexpr std::size_t kMaxInputBytes = std::size_t{16} << 20;

int fail(std::string_view event, std::string_view text) {
  std::string line = "owl hook";
  if (!event.empty()) line += " " + std::string(event);
  line += ": " + std::string(text);
  // One line whatever an id or a path in the reason holds.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

// Standard input whole, or nothing when it is longer than the limit or
// cannot be read.
std::optional<std::string> read_input() {
  std::string text;
  char buffer[65536];
  bool too_long = false;
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    if (!too_long && text.size() + n <= kMaxInputBytes) {
      text.append(buffer, n);
    } else {
      too_long = true;
      text.clear();
    }
    if (n < sizeof buffer) break;
  }
  if (std::ferror(stdin) || too_long) return std::nullopt;
  return text;
}

bool write_all(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return false;
  }
  return std::fflush(stdout) == 0;
}

bool write_wake(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stderr) != text.size()) {
    return false;
  }
  return std::fflush(stderr) == 0 && !std::ferror(stderr);
}

// A fatal failure, all of it (the fixed text alone would not say what to
// do): its own lines stay lines, and nothing inside one breaks it.
int fail_fatally(std::string_view event_name, const FatalError& error) {
  std::string text = "owl hook " + std::string(event_name) + ": " + fatal_report(error);
  if (!text.ends_with('\n')) text += '\n';
  for (char& c : text) {
    if (c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) c = '?';
  }
  std::fputs(text.c_str(), stderr);
  return 1;
}

// The background waiter: status 2 only with its mail written.
int run_idle(const HookInput& input, const HookOptions& options) {
  IdleBounds bounds;
  if (options.max_wait) {
    bounds.lifetime = std::min(bounds.lifetime, std::chrono::seconds(*options.max_wait));
  }
  Result<IdleEnding> ended = Err{std::string()};
  try {
    ended = wait_idle(input, options, bounds, write_wake);
  } catch (const FatalError& e) {
    return fail_fatally("idle", e);
  }
  if (!ended) return fail("idle", ended.error());
  return *ended == IdleEnding::Mail ? 2 : 0;
}

std::optional<std::string> env_text(const char* name) {
  auto value = platform::read_env(name);
  if (!value.present()) return std::nullopt;
  return std::move(value.value);
}

// The host's input as the quiet front read it, for a hook it left to the
// full path (nothing when it did not run). Constant-initialized: the front
// may run before any static constructor.
std::optional<std::string>* early_input = nullptr;

// This program's path, unless "owl" on PATH is this very program.
std::optional<std::filesystem::path> program_unless_on_path() {
  auto self = platform::current_executable();
  if (!self) return std::nullopt;
  if (const auto found = platform::find_on_path("owl")) {
    std::error_code ec;
    if (std::filesystem::equivalent(*found, *self, ec)) return std::nullopt;
  }
  return std::move(*self);
}

}  // namespace

int quiet_hook_front(int argc, char** argv) {
  // Only the forms the host runs; anything else is the full path's.
  if (argc < 3 || argc > 4 || std::string_view(argv[1]) != "hook") return -1;
  const std::string_view event = argv[2];
  if (event != "prompt" && event != "post-tool" && event != "stop") return -1;
  if (argc == 4 && (event != "stop" || std::string_view(argv[3]) != "--no-wake")) return -1;
  try {
    auto input = new std::optional<std::string>(read_input());
    early_input = input;
    if (*input && no_mail_waits(**input, env_text("OWL"), event == "prompt")) return 0;
  } catch (...) {
    // The full path meets the same failure and reports it.
  }
  return -1;
}

void add_hook_command(CLI::App& app) {
  CLI::App* hook = app.add_subcommand("hook", kHookSummary);
  // The choices are what the shells complete; the hook's own parser (below)
  // is what reads them.
  hook->add_option("EVENT")
      ->type_name("TEXT")
      ->description("The host's event, as below")
      ->check(
          CLI::IsMember({"session-start", "prompt", "post-tool", "stop", "idle", "session-end"}))
      ->required();
  hook->add_option("--id")->type_name("ID")->description(
      "At session-start: the owl id to take (default: the id this session\n"
      "had, else one made from the directory's name)");
  hook->add_option("--pid")->type_name("PID")->description(
      "At session-start: the session's process (default: the nearest\n"
      "ancestor of the hook that is not a shell)");
  hook->add_flag("--no-wake")->description("At stop: only tell the user about waiting mail");
  hook->add_option("--max-wait")
      ->type_name("SECONDS")
      ->description(
          "At idle: end the wait after this many seconds (at most and by\n"
          "default 86340, a minute short of the host's day-long timeout)");
  hook->footer(kHookHelp);
}

bool is_hook_command(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "hook") return false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return false;
  }
  return true;
}

int run_hook_command(int argc, char** argv) {
  std::optional<HookEvent> event;
  std::string event_name;
  HookOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--id" && has_value) {
      options.id = argv[++i];
    } else if (arg == "--pid" && has_value) {
      const auto pid = parse_decimal(argv[++i], 0xFFFFFFFFu);
      if (!pid) return fail(event_name, "--pid takes a process id");
      options.pid = static_cast<std::uint32_t>(*pid);
    } else if (arg == "--max-wait" && has_value) {
      const auto seconds = parse_decimal(argv[++i], 0xFFFFFFFFu);
      if (!seconds) return fail(event_name, "--max-wait takes a number of seconds");
      options.max_wait = static_cast<std::uint32_t>(*seconds);
    } else if (arg == "--no-wake") {
      options.no_wake = true;
    } else if (!event && !arg.starts_with("-")) {
      event = hook_event_named(arg);
      event_name = arg;
      if (!event) {
        return fail({}, "unknown event " + lossy_utf8(arg) +
                            " (session-start, prompt, post-tool, stop, idle or session-end)");
      }
    } else {
      return fail(event_name, "unexpected argument " + lossy_utf8(arg));
    }
  }
  if (!event)
    return fail(
        {}, "an event is required: session-start, prompt, post-tool, stop, idle or session-end");

  // The quiet front, when it ran, has read the input and looked already.
  const bool looked = early_input != nullptr;
  const auto input_text = looked ? std::move(*early_input) : read_input();
  if (!input_text)
    return fail(event_name, "cannot read the hook input (unreadable, or over 16 MiB)");
  options.owl_env = env_text("OWL");
  // Before nearly every prompt and after every tool call no mail waits:
  // answered from one look at the marker, the full path only otherwise.
  if (!looked &&
      (*event == HookEvent::Prompt || *event == HookEvent::PostTool || *event == HookEvent::Stop)) {
    try {
      if (no_mail_waits(*input_text, options.owl_env, *event == HookEvent::Prompt)) return 0;
    } catch (const FatalError& e) {
      return fail_fatally(event_name, e);
    }
  }
  auto input = parse_hook_input(*input_text);
  if (!input) return fail(event_name, input.error());
  if (auto file = env_text("CLAUDE_ENV_FILE"); file && !file->empty()) {
    options.env_file = platform::path_from_utf8(*file);
  }
  if (*event == HookEvent::SessionStart) {
    options.project_dir = env_text("CLAUDE_PROJECT_DIR");
    options.owl_program = program_unless_on_path();
  }

  if (*event == HookEvent::Idle) return run_idle(*input, options);

  Result<HookAnswer> answer = Err{std::string()};
  try {
    answer = answer_hook(*event, *input, options);
  } catch (const FatalError& e) {
    return fail_fatally(event_name, e);
  }
  if (!answer) return fail(event_name, answer.error());
  // Nothing is taken unless the whole answer reached standard output.
  if (auto written = write_answer(*answer, write_all); !written) {
    return fail(event_name, written.error());
  }
  return 0;
}

}  // namespace kiv::cli
