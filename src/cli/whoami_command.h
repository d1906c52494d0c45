// The `owl whoami` subcommand: its options and its run.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace kiv::cli {

struct WhoamiArgs {
  std::optional<std::string> session;
  bool json = false;
};

// Adds "whoami" to `app`, filling `args`; `footer` ends its help.
CLI::App* add_whoami_command(CLI::App& app, WhoamiArgs& args, const std::string& footer);

// Runs the command: the owl's id and liveness on standard output; with no
// identity a line saying how to get one on standard error and status 1.
// Returns the exit status.
int run_whoami_command(const WhoamiArgs& args);

}  // namespace kiv::cli
