// The `owl ring` subcommand: its options and its run.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace kiv::cli {

struct RingArgs {
  std::string target;
  std::string body;
  std::optional<std::string> sender;
  std::optional<std::string> timeout;  // whole seconds, as typed
  bool json = false;
};

// Adds "ring" to `app`, filling `args`; `footer` ends its help.
CLI::App* add_ring_command(CLI::App& app, RingArgs& args, const std::string& footer);

// Runs the command: the outcome on standard output; no reply in time, a
// sender that is listening, or a message neither delivered nor stored on
// standard error with status 1; a wrong command line with status 2 before
// anything is resolved. Returns the exit status.
int run_ring_command(const RingArgs& args);

}  // namespace kiv::cli
