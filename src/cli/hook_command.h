// `owl hook EVENT`: the agent host's hooks. Run before the general command
// line parser, so that a hook starts fast and can never end with the usage
// status 2, which the host reads as "block".
#pragma once

#include <CLI/CLI.hpp>

namespace kiv::cli {

// Adds `hook` to the program's command line, for its help only: the command
// itself runs through run_hook_command.
void add_hook_command(CLI::App& app);

// True when the arguments ask for a hook to run (`owl hook ...`, not its
// help).
bool is_hook_command(int argc, char** argv);

// The hook's quiet front, before anything else of the program (static
// constructors included): for `owl hook prompt|post-tool|stop [--no-wake]`
// it reads the host's input and answers 0 when no mail waits for the
// session; otherwise it returns -1, keeping the input for run_hook_command.
int quiet_hook_front(int argc, char** argv);

// Runs the hook: reads the host's JSON from standard input, writes the
// answer, and only then takes the messages it shows. Returns the exit
// status: 0, or 1 with one line on standard error; never 2.
int run_hook_command(int argc, char** argv);

}  // namespace kiv::cli
