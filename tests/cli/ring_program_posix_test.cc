// owl ring and owl whoami end to end: two owls, one listening and replying
// with owl send while the other rings it; the timeout; a target that is not
// live; the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "owl_program.h"
#include "support/perch_builder.h"
#include "support/program_run.h"
#include "support/temp_home.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class RingProgram : public OwlProgram {
 protected:
  // Starts `owl listen ID` and waits for its first line.
  std::unique_ptr<RunningProgram> listen(const std::string& id) const {
    auto program =
        std::make_unique<RunningProgram>(owl_spec(kOwl, home_.home().string(), {"listen", id}));
    EXPECT_TRUE(program->read_line(kPatience));
    return program;
  }
};

TEST_F(RingProgram, RingAndReplyBetweenTwoOwls) {
  auto alice = listen("alice");
  std::optional<ProgramRun> ring;
  std::thread bob([&] {
    ring = owl({"ring", "alice", "ping", "--json", "--timeout", "30"}, {{"OWL", "bob"}});
  });
  // alice sees the ring with its sender, and answers with send.
  EXPECT_EQ(alice->read_line(kPatience), "bob: ping");
  const ProgramRun reply = owl({"send", "bob", "pong", "--from", "alice"});
  bob.join();
  // bob is not live, but waits for exactly this.
  EXPECT_EQ(reply.out.rfind("Message queued for bob, which is waiting for a reply (owl ring)", 0),
            0u)
      << reply.out;
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->exit_status, 0) << ring->err;
  EXPECT_EQ(ring->out,
            "{\"target\":\"alice\",\"status\":\"sent_and_replied\",\"reply\":\"pong\"}\n");
  // The reply was taken: bob's inbox is empty.
  EXPECT_EQ(owl({"inbox", "bob"}).out, "No messages.\n");

  // Rung by a person, the reply comes as text.
  std::optional<ProgramRun> text;
  std::thread carol([&] { text = owl({"ring", "alice", "-", "--from", "carol"}, {}, "status?"); });
  EXPECT_EQ(alice->read_line(kPatience), "carol: status?");
  owl({"send", "carol", "all well\nand you?", "--from", "alice"});
  carol.join();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->exit_status, 0) << text->err;
  EXPECT_EQ(text->out, "alice replied:\nall well\nand you?\n");
}

TEST_F(RingProgram, OutcomesAndRefusals) {
  auto alice = listen("alice");
  PerchBuilder(home_.owlery(), "sleeper").dead("live");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<EnvChange> env;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no reply in time",
       {"ring", "alice", "anyone?", "--from", "bob", "--timeout", "1"},
       {},
       1,
       "",
       "owl ring: no reply from alice within 1 s\n"},
      {"target not live",
       {"ring", "sleeper", "wake up", "--from", "bob", "--json"},
       {},
       0,
       "{\"target\":\"sleeper\",\"status\":\"queued\",\"reply\":null}\n",
       ""},
      {"no perch",
       {"ring", "ghost", "hi", "--from", "bob"},
       {},
       1,
       "No perch for ghost; nothing sent.\n",
       ""},
      {"empty message",
       {"ring", "alice", " \n ", "--from", "bob", "--json"},
       {},
       1,
       "{\"target\":\"alice\",\"status\":\"empty_message\",\"reply\":null}\n",
       ""},
      {"sender listening",
       {"ring", "sleeper", "hi", "--from", "alice"},
       {},
       1,
       "",
       "owl ring: alice is listening (owl listen): replies to it arrive at that listener, not "
       "here; use owl send instead\n"},
      {"no sender",
       {"ring", "alice", "hi"},
       {{"OWL", std::nullopt}},
       2,
       "",
       "ring needs a sender: give --from ID or set OWL\n"},
      {"bad timeout",
       {"ring", "alice", "hi", "--from", "bob", "--timeout", "-1"},
       {},
       2,
       "",
       "--timeout takes whole seconds from 0 to 86400, not -1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = owl(c.args, c.env);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // The unanswered ring reached alice; the refused one reached nobody.
  EXPECT_EQ(alice->read_line(kPatience), "bob: anyone?");
  EXPECT_EQ(read_spool(home_.owlery() / "sleeper").size(), 1u);
}

// A sender holding a line break is refused before the home is touched.
TEST_F(RingProgram, SenderWithALineBreakCreatesNothing) {
  const fs::path fresh = home_.root() / "not-yet" / "home";
  for (const char* sender : {"bob\nforged", "bob\rforged"}) {
    const ProgramRun run =
        owl({"ring", "alice", "hi", "--from", sender}, {{"KIV_HOME", fresh.string()}});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(home_.root() / "not-yet"));
  }
}

TEST_F(RingProgram, Whoami) {
  auto alice = listen("alice");
  write_text(home_.owlery() / ".session-cache", "abc-123\talice\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<EnvChange> env;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"from OWL", {"whoami"}, {{"OWL", "alice"}}, 0, "alice (live)\n"},
      {"json",
       {"whoami", "--json"},
       {{"OWL", "alice"}},
       0,
       "{\"owl_id\":\"alice\",\"is_live\":true}\n"},
      {"not live",
       {"whoami", "--json"},
       {{"OWL", "bob"}},
       0,
       "{\"owl_id\":\"bob\",\"is_live\":false}\n"},
      {"by session", {"whoami", "--session", "abc-123"}, {{"OWL", "bob"}}, 0, "alice (live)\n"},
      {"no identity", {"whoami"}, {{"OWL", std::nullopt}}, 1, ""},
      {"unknown session", {"whoami", "--session", "zzz"}, {}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = owl(c.args, c.env);
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err.empty(), c.status == 0) << run.err;
  }
}

// The reply is taken only once it has been written: with standard output
// closed or full it stays in the ringer's inbox. While the ring waits, a
// replier whose message is queued is told that it is awaited; once the ring
// has ended, however it ended, it is told the owl is not live.
TEST_F(RingProgram, TheReplyIsTakenOnlyOnceItIsWritten) {
  struct Case {
    const char* name;
    std::string redirect;  // applied to the ring's standard output by a shell
    bool close_pipe;       // the reader of its output goes before the reply
    bool shown;
  };
  const std::vector<Case> cases = {
      {"written", "", false, true},
      {"reader_gone", "", true, false},
      {"output_full", ">/dev/full", false, false},
      {"output_closed", ">&-", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    PerchBuilder(home_.owlery(), "alice").live().ready();
    ProgramSpec spec = owl_spec(kOwl, home_.home().string(),
                                {"ring", "alice", "ping", "--from", "bob", "--timeout", "60"});
    if (!c.redirect.empty()) {
      spec.args.insert(spec.args.begin(), {"-c", "exec \"$0\" \"$@\" " + c.redirect, spec.path});
      spec.path = "/bin/sh";
    }
    RunningProgram ring(spec);
    // The ring's message has reached alice's spool: the marker is raised
    // once it is stored.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!fs::exists(home_.owlery() / "alice" / ".has-messages") &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (c.close_pipe) ring.close_output();

    const ProgramRun reply = owl({"send", "bob", "pong", "--from", "alice"});
    EXPECT_EQ(reply.out.rfind("Message queued for bob, which is waiting for a reply (owl ring) and "
                              "will see it within ",
                              0),
              0u)
        << reply.out;
    const auto status = ring.wait_exit(kPatience);
    ASSERT_TRUE(status);
    if (c.shown) {
      EXPECT_EQ(*status, 0);
      EXPECT_EQ(ring.read_line(kPatience), "alice replied:");
      EXPECT_EQ(ring.read_line(kPatience), "pong");
    } else {
      EXPECT_NE(*status, 0);
    }
    const std::string inbox = owl({"inbox", "bob"}).out;
    EXPECT_EQ(inbox.find("alice: pong") != std::string::npos, !c.shown) << inbox;
    EXPECT_EQ(owl({"send", "bob", "later", "--from", "alice"}).out,
              "Message queued for bob, which is not live.\n");
    EXPECT_EQ(read_spool(home_.owlery() / "alice").size(), 1u) << "the ring's message";
  }
}

}  // namespace
}  // namespace kiv::testing
