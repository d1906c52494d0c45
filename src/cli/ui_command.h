// The `owl ui` subcommand: serves the owlery's page on loopback until Ctrl-C.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace kiv::cli {

struct UiArgs {
  std::string address = "127.0.0.1:0";
  bool open = false;
  bool new_token = false;
};

// Adds "ui" to `app`, filling `args`; `footer` ends its help.
CLI::App* add_ui_command(CLI::App& app, UiArgs& args, const std::string& footer);

// Runs the server and returns the program's exit status. The address with
// its token goes to standard output once the server listens.
int run_ui_command(const UiArgs& args);

}  // namespace kiv::cli
