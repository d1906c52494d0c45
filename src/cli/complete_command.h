// The hidden `owl __complete` command that the shell completions ask: the
// words that may stand at the cursor of a command line, worked out from the
// commands and options as they are registered, so that a command or flag
// added later completes without an edit to any shell script. Lines are
// "WORD<TAB>DESCRIPTION".
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace kiv::cli {

struct CompleteArgs {
  std::string what;                // "line", "commands", "flags" or "ids"
  std::vector<std::string> words;  // for "line": the words; for "flags": the command
};

// Adds the hidden command to `app`; `args` receives its arguments.
CLI::App* add_complete_command(CLI::App& app, CompleteArgs& args);

// The lines for `args`:
// - "line": `words` are the words after "owl" up to the cursor, the last one
//   being the word being completed (empty when it is to be begun; "--opt=V"
//   for a value given inline). The candidates for it: the visible
//   subcommands of the command reached and, for a word that begins with a
//   dash or at the top, its long options and those it takes from the
//   commands around it; the values of the option whose value it is, or of
//   the positional argument it would be. Values come from the option's
//   choices (an IsMember check) or from its type name: ID, TARGET and
//   SENDER complete owl ids, COMMAND the commands, ADDR the loopback
//   addresses, and DIR the one line ":dirs" (the shell lists directories).
//   An inline value's candidates keep their "--opt=" in front.
// - "commands": every visible command with its summary;
// - "flags": the long options of the command named first in `words` (and
//   --help);
// - "ids": each owl id with "ready" or "not ready".
// Never fails: an unknown request or word lists nothing.
std::string run_complete_command(const CLI::App& app, const CompleteArgs& args);

}  // namespace kiv::cli
