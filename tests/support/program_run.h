// Running a program as a child process with a given environment and input,
// and capturing what it wrote and how it ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

class ChildWatch;

// How long a program test waits for an effect that should come at once:
// generous, as the machine is small and shared.
inline constexpr std::chrono::milliseconds kPatience{15000};

// How often `part` occurs in `text`, overlapping occurrences counted.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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
  bool stdin_is_terminal = false;   // standard input on a pseudo-terminal in line mode:
                                    // `input`, then end of input (Ctrl-D)
  std::string stdout_file;          // when not empty: standard output goes to this file
};

// What came of it.
struct ProgramRun {
  int exit_status = -1;  // the exit status, or -1 when the child did not exit normally
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
  // The child's peak resident memory (POSIX: its ru_maxrss); 0 where the
  // system does not tell it.
  std::uint64_t peak_resident_bytes = 0;
};

// Whether run_program can give the child a terminal for its standard output
// or input (POSIX: a pseudo-terminal; not on Windows).
bool can_run_on_terminal();

// Runs the program to its end and returns its output and exit status. A
// child still running after 60 seconds is killed (exit_status -1). Throws
// std::runtime_error when the child cannot be started. When a check of the
// running test fails afterwards, the test's output shows the program's
// command line, exit status and standard error (once per run).
ProgramRun run_program(const ProgramSpec& spec);

// The system's part of run_program: the run alone, with nothing noted.
ProgramRun run_program_on_system(const ProgramSpec& spec);

// The spec that runs the built owl program on the kiv home `home`: KIV_HOME
// set, LOCALAPPDATA, USERPROFILE and NO_COLOR unset, OWL and LIVE set;
// `env` is applied after that and wins.
ProgramSpec owl_spec(const std::string& owl, const std::string& home, std::vector<std::string> args,
                     std::vector<EnvChange> env = {});

// A program left running, for commands that serve until they are ended. Its
// standard input is closed at once; its output is read line by line while it
// runs. On POSIX it is reaped the moment it ends, so that no zombie of it
// counts as alive to a command waiting for its end. A child still running
// when the owner goes is killed and reaped.
class RunningProgram final {
 public:
  // Starts the program (spec.input, stdout_is_terminal and stdout_file are
  // not used). Throws std::runtime_error when it cannot be started.
  explicit RunningProgram(const ProgramSpec& spec);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  std::uint32_t pid() const { return pid_; }

  // The next whole line of standard output (without its line feed), waiting
  // up to `limit`; nothing when none came in time or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // The same for standard error.
  std::optional<std::string> read_error_line(std::chrono::milliseconds limit);

  // Closes this end of the child's standard output, as a reader that has
  // had enough does (`owl listen | head -n 1`): its next write fails.
  void close_output();

  // Sends SIGINT, SIGTERM or SIGKILL to the child (while it is not reaped).
  void interrupt();
  void terminate();
  void kill();

  // Waits up to `limit` for the child to end; its exit status (-1 when it
  // did not exit normally), or nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  // Reads what the pipes hold, waiting up to `limit` for something.
  void pump(std::chrono::milliseconds limit);
  // The first line of `from`, looking for its end from `start` on (what
  // came before holds none, so a long line is not searched again and again).
  std::optional<std::string> take_line(std::string& from, std::size_t start = 0);
  // A line of `text`, the buffer of the stream read from `fd` (which pump()
  // sets to -1 at the stream's end).
  std::optional<std::string> read_line_of(const int& fd, std::string& text,
                                          std::chrono::milliseconds limit);
  void send(int signal_number);

  int pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
  std::shared_ptr<ChildWatch> watch_;  // POSIX: reaps the child as it ends
};

}  // namespace kiv::testing
