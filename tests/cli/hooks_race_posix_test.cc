// The mail hooks of one session racing its senders, as the host runs them:
// prompt, post-tool (several at once, for parallel tool calls) and stop
// hooks as separate processes while other owls send. Every message must be
// shown exactly once: none lost (taken but never shown), none shown twice.
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/owlery/names.h"
#include "owl_program.h"
#include "support/child_group.h"
#include "support/program_run.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// Races real owl processes over one mailbox and then balances the books. Sender children put
// uniquely named messages into ann's spool while hook children run against it, each saving what
// its hooks printed to a file of its own. Once the children have ended, further prompt hooks drain
// the rest, and the collected text is compared with the delivered flags in the spool. The order
// matters: counting before the drain would report mail still waiting as a failure.
class HooksRace : public OwlProgram {};

// Zero padding keeps one token from being part of another, since they are counted by substring:
// unpadded, "msg-0-1" would also be found in "msg-0-10". The width is set twice because it lasts
// for one insertion only; token(1, 7) gives "msg-001-007".
std::string token(int sender, int n) {
  std::ostringstream text;
  text << "msg-" << std::setw(3) << std::setfill('0') << sender << "-" << std::setw(3) << n;
  return text.str();
}

TEST_F(HooksRace, EveryMessageIsShownExactlyOnce) {
  struct Case {
    const char* name;
    int senders;
    int per_sender;
    std::vector<std::string> hooks;  // one racing child per entry
    int rounds;                      // hooks each hook child runs
  };
  const Case cases[] = {
      {"prompt, post-tool and stop", 2, 50, {"prompt", "post-tool", "stop"}, 40},
      {"parallel post-tool calls", 2, 50, {"post-tool", "post-tool", "post-tool", "prompt"}, 40},
  };
  for (const Case& c : cases) {
    // Both cases send the same tokens, so each needs a home without the other's messages.
    TempHome& home = fresh_home();
    PerchBuilder(home.owlery(), "ann").live("live").ready();
    const fs::path outputs = home.root() / "outputs";
    fs::create_directories(outputs);
    const int children = c.senders + static_cast<int>(c.hooks.size());
    const int failed = run_children_together(children, [&](int index) {
      if (index < c.senders) {
        for (int n = 0; n < c.per_sender; ++n) {
          const ProgramSpec spec = owl_spec(kOwl, home.home().string(),
                                            {"send", "ann", token(index, n), "--from", "bob"});
          if (run_program(spec).exit_status != 0) return false;
        }
        return true;
      }
      std::ofstream out(outputs / std::to_string(index), std::ios::binary);
      // Indexes below c.senders send, the rest pick a hook: with 2 senders and 3 hooks, child 3
      // runs hooks[1], "post-tool".
      const std::string& event = c.hooks[static_cast<std::size_t>(index - c.senders)];
      for (int round = 0; round < c.rounds; ++round) {
        ProgramSpec spec = owl_spec(kOwl, home.home().string(), {"hook", event}, {{"OWL", "ann"}});
        spec.input = R"({"session_id":"race","stop_hook_active":false})";
        const ProgramRun run = run_program(spec);
        if (run.exit_status != 0) return false;
        out << run.out;
      }
      // Flushing first brings a failed write into the stream's state; otherwise text missing from
      // the file would later pass for lost mail.
      out.flush();
      return static_cast<bool>(out);
    });
    ASSERT_EQ(failed, 0) << c.name;
    // What is still pending is shown by the prompts that come after.
    std::string shown;
    for (const auto& entry : fs::directory_iterator(outputs)) shown += read_text(entry.path());
    // The first empty output ends the drain; the limit of 100 keeps a hook that never falls silent
    // from hanging the test.
    for (int round = 0; round < 100; ++round) {
      ProgramSpec spec = owl_spec(kOwl, home.home().string(), {"hook", "prompt"}, {{"OWL", "ann"}});
      spec.input = "{}";
      const ProgramRun run = run_program(spec);
      ASSERT_EQ(run.exit_status, 0) << c.name << ": " << run.err;
      if (run.out.empty()) break;
      shown += run.out;
    }
    std::map<std::string, bool> delivered;
    for (const SpoolRow& row : read_spool(home.owlery() / "ann"))
      delivered[row.body] = row.delivered;
    int lost = 0, duplicated = 0, pending = 0;
    for (int sender = 0; sender < c.senders; ++sender) {
      for (int n = 0; n < c.per_sender; ++n) {
        const std::string body = token(sender, n);
        const std::size_t times = count_of(shown, body);
        if (times > 1) ++duplicated;
        // Lost means marked delivered yet never shown. A message neither shown nor delivered
        // counts as pending instead, as does one with no row at all, because the map then yields
        // false.
        if (times == 0 && delivered[body]) ++lost;
        if (!delivered[body]) ++pending;
      }
    }
    const int total = c.senders * c.per_sender;
    std::cout << "[ race ] " << c.name << ": " << total << " messages, " << lost << " lost, "
              << duplicated << " duplicated, " << pending << " left pending\n";
    EXPECT_EQ(lost, 0) << c.name;
    EXPECT_EQ(duplicated, 0) << c.name;
    EXPECT_EQ(pending, 0) << c.name;
    EXPECT_FALSE(fs::exists(names::has_messages(home.owlery() / "ann"))) << c.name;
  }
}

}  // namespace
}  // namespace kiv::testing
