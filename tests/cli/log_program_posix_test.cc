// owl log on POSIX: a spool or a perch that is a link is passed over (said
// once on standard error, nothing read or written through it); a follower
// prints each new message once; the program's ways of taking name
// themselves in their receipts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/process.h"
#include "owl_program.h"
#include "support/file_tree.h"
#include "support/perch_builder.h"
#include "support/program_run.h"
#include "support/temp_home.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

class LogProgramPosix : public OwlProgram {};

TEST_F(LogProgramPosix, ASpoolOrPerchThatIsALinkIsPassedOver) {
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

// A follower prints what is there, then each message once as it arrives,
// and ends on Ctrl-C; a message taken meanwhile is not printed again.
TEST_F(LogProgramPosix, FollowPrintsEachNewMessageOnceUntilInterrupted) {
  using namespace std::chrono_literals;
  // Generous bounds: they prove the message comes, not how fast.
  constexpr auto kWithin = 20s;
  PerchBuilder(home_.owlery(), "bob").message(SpoolRow{"alice", "before", 1});
  RunningProgram follower(owl_spec(kOwl, home_.home().string(), {"log", "--follow"}));
  const auto first = follower.read_line(kWithin);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("alice \xE2\x86\x92 bob  [pending]  before"), std::string::npos) << *first;

  struct Step {
    const char* name;
    std::vector<std::string> args;
    std::string line;  // what the follower prints next
  };
  const std::vector<Step> steps = {
      {"a message to a known owl",
       {"send", "bob", "one", "--from", "carol"},
       "carol \xE2\x86\x92 bob  [pending]  one"},
      {"a message to a new perch", {"send", "dave", "two", "--from", "carol"}, ""},
      {"a take, then another message", {"inbox", "bob", "--take"}, ""},
      {"the message after the take",
       {"send", "bob", "three", "--from", "carol"},
       "carol \xE2\x86\x92 bob  [pending]  three"},
  };
  fs::create_directories(home_.owlery() / "dave");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(owl(step.args).exit_status, 0);
    if (step.args[1] == "dave") {
      const auto line = follower.read_line(kWithin);
      ASSERT_TRUE(line);
      EXPECT_NE(line->find("carol \xE2\x86\x92 dave  [pending]  two"), std::string::npos) << *line;
      continue;
    }
    if (step.line.empty()) continue;
    const auto line = follower.read_line(kWithin);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(step.line), std::string::npos) << *line;
  }
  follower.interrupt();
  EXPECT_EQ(follower.wait_exit(kWithin), 0);
  // Nothing was printed twice: after the last line, only the end.
  EXPECT_FALSE(follower.read_line(100ms));
}

// Each way of taking through the program names itself in the receipt: the
// inbox, and a hook by its event.
TEST_F(LogProgramPosix, EachWayOfTakingNamesItselfInTheReceipt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // the host's JSON for a hook
    std::string way;
  };
  const std::string pid = std::to_string(platform::current_process_id());
  const auto hook_input = [](const char* event) {
    return std::string(R"({"session_id":"s-bob","cwd":"/tmp","hook_event_name":")") + event +
           R"(","prompt":"go","tool_name":"Bash","tool_input":{},"tool_response":{}})";
  };
  const std::vector<Case> cases = {
      {"owl inbox --take", {"inbox", "bob", "--take"}, "", "inbox"},
      {"the prompt hook", {"hook", "prompt"}, hook_input("UserPromptSubmit"), "prompt"},
      {"the post-tool hook", {"hook", "post-tool"}, hook_input("PostToolUse"), "post-tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome& home = fresh_home();
    ProgramSpec start = owl_spec(kOwl, home.home().string(),
                                 {"hook", "session-start", "--pid", pid, "--id", "bob"});
    start.input =
        R"({"session_id":"s-bob","cwd":"/tmp","hook_event_name":"SessionStart","source":"startup"})";
    ASSERT_EQ(run_program(start).exit_status, 0);
    ASSERT_EQ(owl({"send", "bob", "hello", "--from", "alice"}).exit_status, 0);
    ProgramSpec take = owl_spec(kOwl, home.home().string(), c.args);
    take.input = c.input;
    const ProgramRun taken = run_program(take);
    ASSERT_EQ(taken.exit_status, 0) << taken.err;
    EXPECT_NE(taken.out.find("hello"), std::string::npos) << taken.out;
    const ProgramRun log = owl({"log", "--json"});
    EXPECT_NE(log.out.find(R"("state":"shown")"), std::string::npos) << log.out;
    EXPECT_NE(log.out.find(R"("way":")" + c.way + "\""), std::string::npos) << log.out;
  }
}

}  // namespace
}  // namespace kiv::testing
