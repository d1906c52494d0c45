// The `owl inbox` subcommand: its options, and the run that streams the
// messages to standard output and takes them only once they are out.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace kiv::cli {

struct InboxArgs {
  std::string id;
  bool take = false;
  bool json = false;
  bool follow = false;
};

// Adds "inbox" to `app`, filling `args`; `footer` ends its help.
CLI::App* add_inbox_command(CLI::App& app, InboxArgs& args, const std::string& footer);

// Runs the command and returns the program's exit status: the messages are
// written to standard output as they are read; with --take each part is
// taken after it was written and flushed, so that a failed write (closed or
// full output) takes nothing. Errors go to standard error.
int run_inbox_command(const InboxArgs& args);

}  // namespace kiv::cli
