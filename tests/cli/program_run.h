// Running a program as a child process with a given environment and input,
// and capturing what it wrote and how it ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

// A change to the child's environment: set `name` to `value`, or remove it
// when `value` is empty (std::nullopt).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// How to run the program.
struct ProgramSpec {
  std::string path;                 // the executable
  std::vector<std::string> args;    // argv[1..]
  std::vector<EnvChange> env;       // applied to a copy of this process's environment;
                                    // a later change of a name wins
  std::string input;                // written to the child's standard input, then closed
  bool stdout_is_terminal = false;  // standard output on a pseudo-terminal in raw mode
  std::string stdout_file;          // when not empty: standard output goes to this file
};

// What came of it.
struct ProgramRun {
  int exit_status = -1;  // the exit status, or -1 when the child did not exit normally
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

// Runs the program to its end and returns its output and exit status. A
// child still running after 60 seconds is killed (exit_status -1). Throws
// std::runtime_error when the child cannot be started.
ProgramRun run_program(const ProgramSpec& spec);

}  // namespace kiv::testing
