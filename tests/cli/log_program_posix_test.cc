// owl log and links: a spool or a perch that is a link is passed over, said
// once on standard error, and nothing is written through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "owl_program.h"
#include "support/file_tree.h"
#include "support/perch_builder.h"
#include "support/program_run.h"
#include "support/temp_home.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

class LogLinks : public OwlProgram {};

TEST_F(LogLinks, ASpoolOrPerchThatIsALinkIsPassedOver) {
  struct Case {
    const char* name;
    const char* link;  // relative to the owlery
    const char* target;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a spool that is a link", "mallory/spool.db", "elsewhere/spool.db",
       "owl log: passed over the spool of mallory: the spool is a link\n"},
      {"a perch that is a link", "mallory", "elsewhere",
       "owl log: passed over the spool of mallory: the perch is a link\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome& home = fresh_home();
    // The target holds a real spool outside the owlery's own perches.
    const fs::path elsewhere = home.root() / "elsewhere";
    PerchBuilder(elsewhere).message(SpoolRow{"eve", "from outside", 1});
    fs::create_directories(home.owlery() / "mallory");
    if (std::string(c.link) == "mallory") fs::remove(home.owlery() / "mallory");
    fs::create_symlink(home.root() / c.target, home.owlery() / c.link);
    const auto outside = snapshot_tree(elsewhere);
    const ProgramRun run = owl({"log"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(snapshot_tree(elsewhere), outside);
  }
}

}  // namespace
}  // namespace kiv::testing
