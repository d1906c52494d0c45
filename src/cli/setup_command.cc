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
    "Put the five hooks that make each Claude Code session an owl (owl hook\n"
    "session-start, prompt, post-tool, stop, session-end) into the settings file,\n"
    "calling this owl by its absolute path: ~/.claude/settings.json (--user, the\n"
    "default) or DIR/.claude/settings.json (--project DIR). With --mcp, also\n"
    "register owl's MCP server (owl mcp) in ~/.claude.json or DIR/.mcp.json.\n"
    "Every other key and hook stays as it was; running it again changes nothing.\n"
    "A file that changes is replaced whole, the old one kept as FILE.bak.\n"
    "--print shows the resulting files and changes nothing; --remove takes out\n"
    "exactly owl's entries. A file that is not valid JSON is left untouched.";

SetupReply failure(std::string text) { return SetupReply{{}, "owl setup: " + text + "\n", 1}; }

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
  claude->add_flag("--mcp", args.mcp, "Also register owl's MCP server");
  claude->add_flag("--print", args.print, "Print the resulting files; change nothing");
  claude->add_flag("--remove", args.remove, "Take owl's entries out");
  claude->footer(kClaudeHelp);
  return claude;
}

SetupReply run_setup(const SetupArgs& args, const CLI::App& claude) {
  SetupRequest request;
  request.mcp = args.mcp;
  request.edit = args.remove ? SettingsEdit::Remove : SettingsEdit::Install;
  if (claude.count("--project") > 0) {
    if (args.project.empty()) return failure("--project needs a directory");
    std::error_code ec;
    auto dir = std::filesystem::absolute(platform::path_from_utf8(args.project), ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
      return failure("no directory " + args.project);
    }
    request.project = dir;
  } else {
    auto home = user_home();
    if (!home) return failure("neither HOME nor USERPROFILE names the user's home");
    request.user_home = *home;
  }
  auto self = platform::current_executable();
  if (!self) return failure("cannot find this program's path: " + self.error().text);
  request.owl_path = platform::display_path(*self);

  auto files = plan_setup(request);
  if (!files) return failure(files.error());
  SetupReply reply;
  if (args.print) {
    for (const SetupFile& file : *files) {
      reply.out += "--- " + platform::display_path(file.path) + "\n";
      if (file.after.changed || file.before) {
        reply.out += file.after.changed ? file.after.text : *file.before;
      } else {
        reply.out += "(no file)\n";
      }
    }
    return reply;
  }
  if (auto applied = apply_setup(*files); !applied) return failure(applied.error());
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
  return reply;
}

}  // namespace kiv::cli
