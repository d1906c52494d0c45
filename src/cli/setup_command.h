// `owl setup claude`: the command line of the host setup.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace kiv::cli {

struct SetupArgs {
  bool user = false;
  std::string project;
  bool print = false;
  bool remove = false;
  bool mcp = false;
  bool local = false;
  bool no_wake = false;
};

// What the command has to say: standard output, standard error, status.
struct SetupReply {
  std::string out;
  std::string err;
  int status = 0;
};

// Adds `setup claude` to the program's command line; returns the `claude`
// subcommand, parsed() when it was given.
CLI::App* add_setup_command(CLI::App& app, SetupArgs& args);

// Plans the edit, prints it (--print) or applies it.
SetupReply run_setup(const SetupArgs& args, const CLI::App& claude);

}  // namespace kiv::cli
