// `owl setup claude`: finds this owl and the files, and reports each edit.
#include "cli/setup_command.h"

#include "common/platform/environment.h"
#include "common/platform/file_names.h"
#include "common/platform/program.h"
#include "owl/setup/setup.h"

namespace kiv::cli {
namespace {

constexpr const char* kSetupSummary = "Install owl into an agent host (claude: Claude Code)";
constexpr const char* kClaudeSummary = "Put owl's hooks into Claude Code's settings";
constexpr const char* kClaudeHelp =
    "Put the hooks that make each Claude Code session an owl (owl hook\n"
    "session-start, prompt, post-tool, stop, session-end, and the background\n"
    "idle waiter owl hook idle, which wakes an idle session when mail arrives;\n"
    "--no-wake leaves it out) into the settings file, calling this owl by its\n"
    "absolute path: ~/.claude/settings.json (--user, the default),\n"
    "DIR/.claude/settings.json (--project DIR, a file teams commit) or\n"
    "DIR/.claude/settings.local.json (--local, with --project DIR or the current\n"
    "directory: yours alone). With --mcp, also register owl's MCP server (owl mcp)\n"
    "in ~/.claude.json, DIR/.mcp.json, or (--local) the project's entry of\n"
    "~/.claude.json; a KIV_HOME you have set goes into the server's env.\n"
    "Only owl's entries are rewritten: every other byte stays as it was, and\n"
    "running it again changes nothing. The old file is kept as FILE.bak, and the\n"
    "file as it was before owl first changed it as FILE.before-owl. A file that\n"
    "another program rewrites meanwhile is read and edited again.\n"
    "--print shows the resulting files and changes nothing; --remove takes out\n"
    "exactly owl's entries. A file that is not valid JSON is left untouched.\n"
    "Hooks load when a session starts: restart running sessions (check with\n"
    "/hooks); a project's .mcp.json servers need your one-time approval.";

SetupReply setup_failure(std::string text) {
  return SetupReply{{}, "owl setup: " + text + "\n", 1};
}

// True when `owl` on PATH is this very program.
bool on_path_as_self(const std::filesystem::path& self) {
  const auto found = platform::find_on_path("owl");
  if (!found) return false;
  std::error_code ec;
  return std::filesystem::equivalent(*found, self, ec);
}

std::optional<std::filesystem::path> user_home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const auto value = platform::read_env(name);
    if (value.present() && !value.value.empty()) return platform::path_from_utf8(value.value);
  }
  return std::nullopt;
}

}  // namespace

CLI::App* add_setup_command(CLI::App& app, SetupArgs& args) {
  CLI::App* setup = app.add_subcommand("setup", kSetupSummary);
  setup->require_subcommand(1);
  CLI::App* claude = setup->add_subcommand("claude", kClaudeSummary);
  CLI::Option* user = claude->add_flag("--user", args.user, "Edit the user's files (the default)");
  claude
      ->add_option("--project", args.project,
                   "Edit the files of the project in DIR (DIR/.claude/settings.json)")
      ->type_name("DIR")
      ->excludes(user);
  claude
      ->add_flag("--local", args.local,
                 "Edit the project's own uncommitted files (.claude/settings.local.json)")
      ->excludes(user);
  claude->add_flag("--mcp", args.mcp, "Also register owl's MCP server");
  claude->add_flag("--no-wake", args.no_wake,
                   "Leave out the idle waiter that wakes an idle session for its mail");
  claude->add_flag("--print", args.print, "Print the resulting files; change nothing");
  claude->add_flag("--remove", args.remove, "Take owl's entries out");
  claude->footer(kClaudeHelp);
  return claude;
}

SetupReply run_setup(const SetupArgs& args, const CLI::App& claude) {
  SetupRequest request;
  request.mcp = args.mcp;
  request.edit = args.remove ? SettingsEdit::Remove : SettingsEdit::Install;
  request.local = args.local;
  request.options.wake = !args.no_wake;
  if (const auto home = platform::read_env("KIV_HOME"); home.present() && !home.value.empty()) {
    request.options.kiv_home = home.value;
  }
  if (claude.count("--project") > 0 || args.local) {
    const std::string named = claude.count("--project") > 0 ? args.project : ".";
    if (named.empty()) return setup_failure("--project needs a directory");
    std::error_code ec;
    auto dir = std::filesystem::absolute(platform::path_from_utf8(named), ec);
    if (!ec) dir = std::filesystem::weakly_canonical(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
      return setup_failure("no directory " + named);
    }
    request.project = dir;
    // The host keys a project's local servers by its absolute directory.
    if (args.local) request.options.local_project = platform::display_path(dir);
  }
  if (!request.project || args.local) {
    auto home = user_home();
    if (!home) return setup_failure("neither HOME nor USERPROFILE names the user's home");
    request.user_home = *home;
  }
  auto self = platform::current_executable();
  if (!self) return setup_failure("cannot find this program's path: " + self.error().text);
  request.owl_path = platform::display_path(*self);

  auto files = plan_setup(request);
  if (!files) return setup_failure(files.error());
  SetupReply reply;
  if (args.print) {
    for (const SetupFile& file : *files) {
      reply.out += "--- " + platform::display_path(file.path) + "\n";
      if (file.after.changed || file.before) {
        reply.out += file.after.changed ? file.after.text : *file.before;
        if (!reply.out.ends_with('\n')) reply.out += '\n';
      } else {
        reply.out += "(no file)\n";
      }
    }
    return reply;
  }
  if (auto applied = apply_setup(request, *files); !applied) return setup_failure(applied.error());
  for (const SetupFile& file : *files) {
    const std::string shown = platform::display_path(file.path);
    if (!file.after.changed) {
      reply.out += shown + (args.remove ? ": nothing of owl's in it\n" : ": already up to date\n");
    } else if (file.before) {
      reply.out += (args.remove ? "took owl out of " : "updated ") + shown + " (the old file is " +
                   shown + ".bak)\n";
    } else {
      reply.out += "created " + shown + "\n";
    }
  }
  if (!args.remove && !on_path_as_self(*self)) {
    reply.out += "note: `owl` on your PATH is not this program, so the hooks call it as " +
                 request.owl_path + "; to run it by name, put " +
                 platform::display_path(self->parent_path()) + " first on your PATH\n";
  }
  return reply;
}

}  // namespace kiv::cli
