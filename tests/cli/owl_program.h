// Shared by the tests that run the built owl program as a child: where it is,
// a fixture that runs it on the test's own home, and the perches and layout
// those tests start from.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/perch_builder.h"
#include "support/program_run.h"
#include "support/temp_home.h"

namespace kiv::testing {

inline const std::string kOwl = OWL_BINARY;

// Writes a perch: its "info.json" (state, pid as JSON) and, when `ready`,
// its ready marker.
inline void add_perch(const TempHome& home, const std::string& id, const std::string& state,
                      const std::string& pid_json, bool ready) {
  PerchBuilder perch(home.owlery(), id);
  perch.owned_by(pid_json, state);
  if (ready) perch.ready();
}

// The five layout directories the doctor looks for.
inline void add_layout(const TempHome& home) {
  for (const char* name : {"owlery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
    std::filesystem::create_directories(home.home() / name);
  }
}

class OwlProgram : public HomeTest {
 protected:
  // Runs owl on this test's home with OWL and LIVE set and NO_COLOR unset;
  // `env` is applied after that and wins.
  ProgramRun owl(std::vector<std::string> args, std::vector<EnvChange> env = {},
                 std::string input = {}, bool terminal = false) const {
    ProgramSpec spec = owl_spec(kOwl, home_.home().string(), std::move(args), std::move(env));
    spec.input = std::move(input);
    spec.stdout_is_terminal = terminal;
    return run_program(spec);
  }

  std::string home_text() const { return home_.home().string(); }
};

}  // namespace kiv::testing
