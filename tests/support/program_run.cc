// The parts of running a program that are the same on every system.
#include "support/program_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

namespace kiv::testing {
namespace {

// The last program the running test ran, for the person reading a failure:
// what the program said on standard error is often the whole reason.
struct LastRun {
  std::mutex mutex;
  std::uint64_t number = 0;  // runs so far; 0: none in this test
  std::uint64_t shown = 0;   // the run last shown
  std::string command_line;
  int exit_status = -1;
  std::string err;
};

LastRun& last_run() {
  static LastRun last;
  return last;
}

class FailedRunReporter final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    LastRun& last = last_run();
    std::lock_guard<std::mutex> lock(last.mutex);
    last.number = last.shown = 0;
  }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    LastRun& last = last_run();
    std::lock_guard<std::mutex> lock(last.mutex);
    if (last.number == 0 || last.shown == last.number) return;
    last.shown = last.number;
    constexpr std::size_t kShown = 8192;
    std::string text = "  the last program run: " + last.command_line + "\n  exit status " +
                       std::to_string(last.exit_status) + "; standard error";
    if (last.err.empty()) {
      text += ": (nothing)\n";
    } else {
      text += ":\n" + (last.err.size() > kShown ? "... " + last.err.substr(last.err.size() - kShown)
                                                : last.err);
      if (text.back() != '\n') text += '\n';
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
};

// Appended once, when a test program that runs programs starts.
const bool kReporterAdded = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailedRunReporter);
  return true;
}();

std::string command_line_of(const ProgramSpec& spec) {
  constexpr std::size_t kWord = 200;
  std::string line = spec.path;
  for (const auto& arg : spec.args) {
    line += " " + (arg.size() > kWord ? arg.substr(0, kWord) + "..." : arg);
  }
  return line;
}

}  // namespace

ProgramRun run_program(const ProgramSpec& spec) {
  (void)kReporterAdded;
  ProgramRun run = run_program_on_system(spec);
  LastRun& last = last_run();
  std::lock_guard<std::mutex> lock(last.mutex);
  ++last.number;
  last.command_line = command_line_of(spec);
  last.exit_status = run.exit_status;
  last.err = run.err;
  return run;
}

ProgramSpec owl_spec(const std::string& owl, const std::string& home, std::vector<std::string> args,
                     std::vector<EnvChange> env) {
  ProgramSpec spec;
  spec.path = owl;
  spec.args = std::move(args);
  spec.env = {{"KIV_HOME", home},
              {"LOCALAPPDATA", std::nullopt},
              {"USERPROFILE", std::nullopt},
              {"OWL", "test-owl"},
              {"LIVE", "1"},
              {"NO_COLOR", std::nullopt}};
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  return spec;
}

}  // namespace kiv::testing
