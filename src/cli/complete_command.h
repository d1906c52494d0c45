// The hidden `owl __complete` command that the shell completions ask: the
// commands, a command's flags, or the owl ids of the owlery, one per line as
// "WORD<TAB>DESCRIPTION".
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace kiv::cli {

struct CompleteArgs {
  std::string what;     // "commands", "flags" or "ids"
  std::string command;  // for "flags": the command whose flags
};

// Adds the hidden command to `app`; `args` receives its arguments.
CLI::App* add_complete_command(CLI::App& app, CompleteArgs& args);

// The lines for `args`: every visible command of `app` with its summary; the
// long options of one command (and --help) with theirs; or each owl id with
// "ready" or "not ready". Never fails: an unknown request lists nothing.
std::string run_complete_command(const CLI::App& app, const CompleteArgs& args);

}  // namespace kiv::cli
