// `owl hook EVENT`: its own small argument reader, the host's input read
// whole, and the answer written before anything is taken.
#include "cli/hook_command.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/fatal.h"
#include "common/platform/environment.h"
#include "common/platform/file_names.h"
#include "common/text/text.h"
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
    "                 (--no-wake: only tell the user)\n"
    "  session-end    take the owl offline (perch, info.json and spool stay)\n"
    "Without mail a hook prints nothing. Messages are marked delivered only\n"
    "after the answer showing them has been written. Errors give one line on\n"
    "standard error and exit status 1, never 2.";

// The host's input is read up to this many bytes (a tool's output can be
// large); the rest is read and dropped, so the host never writes into a
// closed pipe.
constexpr std::size_t kMaxInputBytes = std::size_t{16} << 20;

int fail(std::string_view event, std::string_view text) {
  std::string line = "owl hook";
  if (!event.empty()) line += " " + std::string(event);
  line += ": " + std::string(text) + "\n";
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

std::optional<std::string> env_text(const char* name) {
  auto value = platform::read_env(name);
  if (!value.present()) return std::nullopt;
  return std::move(value.value);
}

}  // namespace

void add_hook_command(CLI::App& app) {
  CLI::App* hook = app.add_subcommand("hook", kHookSummary);
  // The choices are what the shells complete; the hook's own parser (below)
  // is what reads them.
  hook->add_option("EVENT")
      ->type_name("TEXT")
      ->description("The host's event, as below")
      ->check(CLI::IsMember({"session-start", "prompt", "post-tool", "stop", "session-end"}))
      ->required();
  hook->add_option("--id")->type_name("ID")->description(
      "At session-start: the owl id to take (default: the id this session\n"
      "had, else one made from the directory's name)");
  hook->add_option("--pid")->type_name("PID")->description(
      "At session-start: the session's process (default: the nearest\n"
      "ancestor of the hook that is not a shell)");
  hook->add_flag("--no-wake")->description("At stop: only tell the user about waiting mail");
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
    } else if (arg == "--no-wake") {
      options.no_wake = true;
    } else if (!event && !arg.starts_with("-")) {
      event = hook_event_named(arg);
      event_name = arg;
      if (!event) {
        return fail({}, "unknown event " + lossy_utf8(arg) +
                            " (session-start, prompt, post-tool, stop or session-end)");
      }
    } else {
      return fail(event_name, "unexpected argument " + lossy_utf8(arg));
    }
  }
  if (!event)
    return fail({}, "an event is required: session-start, prompt, post-tool, stop or session-end");

  const auto input_text = read_input();
  if (!input_text)
    return fail(event_name, "cannot read the hook input (unreadable, or over 16 MiB)");
  auto input = parse_hook_input(*input_text);
  if (!input) return fail(event_name, input.error());
  options.owl_env = env_text("OWL");
  if (auto file = env_text("CLAUDE_ENV_FILE"); file && !file->empty()) {
    options.env_file = platform::path_from_utf8(*file);
  }

  Result<HookAnswer> answer = Err{std::string()};
  try {
    answer = answer_hook(*event, *input, options);
  } catch (const FatalError& e) {
    // All of it: the fixed text alone would not say what to do.
    std::string report = fatal_report(e);
    report.pop_back();
    return fail(event_name, report);
  }
  if (!answer) return fail(event_name, answer.error());
  // Nothing is taken unless the whole answer reached standard output.
  if (!write_all(answer->out)) {
    return fail(event_name, "cannot write to standard output; the messages stay pending");
  }
  if (auto taken = take_shown(*answer); !taken) return fail(event_name, taken.error());
  return 0;
}

}  // namespace kiv::cli
