// Completion words for the shells: taken from the parsed command table and
// from a listing of the owlery that opens no database and creates nothing.
#include "cli/complete_command.h"

#include "cli/format.h"
#include "owl/completion.h"

namespace kiv::cli {
namespace {

// A description on one line, as the shells show it beside a word.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

CLI::App* add_complete_command(CLI::App& app, CompleteArgs& args) {
  CLI::App* complete = app.add_subcommand("__complete", "Words for shell completion");
  complete->group("");  // hidden from help and from the command list
  complete->add_option("WHAT", args.what, "commands, flags or ids")->required();
  complete->add_option("COMMAND", args.command, "The command whose flags");
  return complete;
}

std::string run_complete_command(const CLI::App& app, const CompleteArgs& args) {
  std::string text;
  if (args.what == "commands") {
    for (const auto* command : app.get_subcommands({})) {
      if (command->get_group().empty()) continue;
      text += command->get_name() + "\t" + first_line(command->get_description()) + "\n";
    }
  } else if (args.what == "flags") {
    for (const auto* command : app.get_subcommands({})) {
      if (command->get_name() != args.command || command->get_group().empty()) continue;
      for (const auto* option : command->get_options()) {
        if (option->get_group().empty()) continue;  // hidden
        for (const auto& name : option->get_lnames()) {
          text += "--" + name + "\t" + first_line(option->get_description()) + "\n";
        }
      }
    }
  } else if (args.what == "ids") {
    for (const auto& entry : completion_ids()) {
      text += printable(entry.id) + (entry.ready ? "\tready\n" : "\tnot ready\n");
    }
  }
  return text;
}

}  // namespace kiv::cli
