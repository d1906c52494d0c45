// The parts of running a program that are the same on every system.
#include "support/program_run.h"

#include <utility>

namespace kiv::testing {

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
