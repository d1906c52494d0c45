// owl end to end where only POSIX can set the scene: names that are not
// UTF-8, and a standard output that refuses every write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "owl_program.h"
#include "support/program_run.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// A perch whose name is not UTF-8 is listed under a lossy name and reached by
// stop --all, while no argument can name it: arguments must be UTF-8.
TEST_F(OwlProgram, PerchNamedInOtherBytesIsReachedByStopAll) {
  add_perch(home_, "b\xFFo", "listener", "\"text\"", true);
  const ProgramRun listed = owl({"list", "--json"});
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_NE(listed.out.find("\"b\xEF\xBF\xBDo\""), std::string::npos) << listed.out;
  const ProgramRun named = owl({"stop", "b\xFFo"});
  EXPECT_EQ(named.exit_status, 2);
  EXPECT_TRUE(fs::exists(home_.owlery() / "b\xFFo" / "ready"));
  const ProgramRun stopped = owl({"stop", "--all"});
  EXPECT_EQ(stopped.exit_status, 0);
  EXPECT_EQ(stopped.out, "Stopped 1 owl:\n  b\xEF\xBF\xBDo\n");
  EXPECT_TRUE(fs::exists(home_.owlery() / "b\xFFo" / "info.json"));
  EXPECT_FALSE(fs::exists(home_.owlery() / "b\xFFo" / "ready"));
}

TEST_F(OwlProgram, OutputThatCannotBeWrittenFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"list", "--json"},
        std::vector<std::string>{"--help"}}) {
    ProgramSpec spec;
    spec.path = kOwl;
    spec.args = args;
    spec.env = {{"KIV_HOME", home_text()}};
    spec.stdout_file = "/dev/full";
    const ProgramRun run = run_program(spec);
    EXPECT_EQ(run.exit_status, 1) << args.back();
    EXPECT_EQ(run.err, "cannot write to standard output\n") << args.back();
  }
}

}  // namespace
}  // namespace kiv::testing
