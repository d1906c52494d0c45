// owl inbox end to end: the spool read as its consumer, taken, and taken
// while senders keep sending.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/spool/spool.h"
#include "owl_program.h"
#include "support/perch_builder.h"
#include "support/program_run.h"
#include "support/temp_home.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

bool not_delivered(const SpoolRow& row) { return !row.delivered; }

class InboxProgram : public OwlProgram {
 protected:
  // How many rows of bob's spool `pick` chooses.
  std::int64_t spool_count(const std::function<bool(const SpoolRow&)>& pick) const {
    const auto rows = read_spool(home_.owlery() / "bob");
    return std::count_if(rows.begin(), rows.end(), pick);
  }

  fs::path marker() const { return home_.owlery() / "bob" / ".has-messages"; }
};

TEST_F(InboxProgram, NoPerchIsAnErrorAndCreatesNone) {
  const ProgramRun run = owl({"inbox", "ghost"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "no perch named ghost\n");
  EXPECT_FALSE(fs::exists(home_.owlery() / "ghost"));
}

TEST_F(InboxProgram, EmptySpool) {
  home_.make_perch("bob");
  EXPECT_EQ(owl({"inbox", "bob"}).out, "No messages.\n");
  const ProgramRun json = owl({"inbox", "bob", "--json", "--take"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_EQ(json.out, "");
}

// Rows that are pending by the spool's rule come out oldest first; the
// delivered and the expired ones do not.
TEST_F(InboxProgram, PendingOldestFirstAndTakeMarksExactlyThose) {
  PerchBuilder(home_.owlery(), "bob")
      .message({"carol", "second", 2000000000, 0, false})
      .message({"", "first", 1000000000, 0, false})
      .message({"dave", "taken before", 1000000001, 0, true})
      .message({"erin", "expired", 1000000002, 60, false})
      .message({"fred", "no end", 1000000003, -5, false});
  write_text(marker(), "");

  const std::string text =
      "2001-09-09T01:46:40Z  (anonymous): first\n"
      "2001-09-09T01:46:43Z  fred: no end\n"
      "2033-05-18T03:33:20Z  carol: second\n";
  EXPECT_EQ(owl({"inbox", "bob"}).out, text);
  const std::string json =
      "{\"id\":2,\"from\":null,\"body\":\"first\",\"created_at\":1000000000}\n"
      "{\"id\":5,\"from\":\"fred\",\"body\":\"no end\",\"created_at\":1000000003}\n"
      "{\"id\":1,\"from\":\"carol\",\"body\":\"second\",\"created_at\":2000000000}\n";
  EXPECT_EQ(owl({"inbox", "bob", "--json"}).out, json);
  // Reading alone changed nothing.
  EXPECT_EQ(spool_count(not_delivered), 4);
  EXPECT_TRUE(fs::exists(marker()));

  EXPECT_EQ(owl({"inbox", "bob", "--json", "--take"}).out, json);
  EXPECT_EQ(spool_count([](const SpoolRow& r) { return r.delivered && r.id != 4; }), 4);
  // The expired one is left alone.
  EXPECT_EQ(spool_count([](const SpoolRow& r) { return !r.delivered && r.id == 4; }), 1);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(owl({"inbox", "bob", "--take"}).out, "No messages.\n");
}

// A body stored in bytes that are not UTF-8 is shown, repaired and marked,
// and --take takes it like any other: nothing stays hidden and pending.
TEST_F(InboxProgram, BodyThatIsNotUtf8IsShownMarkedAndTaken) {
  PerchBuilder(home_.owlery(), "bob")
      .message({"carol", "ok", 1000000000, 0, false})
      .message({"dave", "bad \xFF byte", 1000000001, 0, false});
  write_text(marker(), "");

  EXPECT_EQ(owl({"inbox", "bob"}).out,
            "2001-09-09T01:46:40Z  carol: ok\n"
            "2001-09-09T01:46:41Z  dave: bad \xEF\xBF\xBD byte"
            "  [not UTF-8 as stored: invalid bytes shown as U+FFFD]\n");
  const ProgramRun taken = owl({"inbox", "bob", "--take", "--json"});
  EXPECT_EQ(taken.exit_status, 0);
  EXPECT_EQ(taken.out,
            "{\"id\":1,\"from\":\"carol\",\"body\":\"ok\",\"created_at\":1000000000}\n"
            "{\"id\":2,\"from\":\"dave\",\"body\":\"bad \xEF\xBF\xBD byte\","
            "\"created_at\":1000000001,\"lossy\":true}\n");
  EXPECT_EQ(spool_count(not_delivered), 0);
  EXPECT_FALSE(fs::exists(marker()));
}

// A spool larger than one part of the stream comes out whole, in order, and
// is taken whole.
TEST_F(InboxProgram, ManyLargeMessagesStreamInOrderAndAreAllTaken) {
  constexpr int kCount = 40;
  const std::string body(100000, 'x');
  PerchBuilder bob(home_.owlery(), "bob");
  for (int i = 0; i < kCount; ++i) {
    bob.message({"carol", std::to_string(i) + body, 1000000000 + i % 3, 0, false});
  }
  const ProgramRun run = owl({"inbox", "bob", "--take", "--json"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::istringstream lines(run.out);
  std::vector<std::int64_t> ids;
  for (std::string line; std::getline(lines, line);) {
    ids.push_back(nlohmann::json::parse(line)["id"].get<std::int64_t>());
  }
  // Oldest first: by second, then by id.
  std::vector<std::int64_t> expected;
  for (int second = 0; second < 3; ++second) {
    for (int i = second; i < kCount; i += 3) expected.push_back(i + 1);
  }
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(spool_count(not_delivered), 0);
}

// A row whose time is no number (text, stored by another tool) cannot be
// shown: it is passed over, and the reading still ends, with the other
// messages shown and taken.
TEST_F(InboxProgram, ARowThatCannotBeReadDoesNotKeepTheReadingGoing) {
  PerchBuilder bob(home_.owlery(), "bob");
  bob.message({"carol", "before", 1000000000, 0, false});
  {
    auto spool = open_spool(bob.perch());
    ASSERT_TRUE(spool);
    ASSERT_TRUE(spool->execute(
        "INSERT INTO messages (from_id, body, created_at) VALUES ('dave', 'lost', 'soon')"));
  }
  bob.message({"erin", "after", 1000000002, 0, false});
  for (const char* take : {"--json", "--take"}) {
    SCOPED_TRACE(take);
    const ProgramRun run = owl({"inbox", "bob", "--json", take});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out,
              "{\"id\":1,\"from\":\"carol\",\"body\":\"before\",\"created_at\":1000000000}\n"
              "{\"id\":3,\"from\":\"erin\",\"body\":\"after\",\"created_at\":1000000002}\n");
  }
  // Taken, both are gone from the inbox; the unreadable row stays unshown.
  EXPECT_EQ(owl({"inbox", "bob", "--json"}).out, "");
}

// Every consumer that finds nothing pending by the spool's rule lowers a
// stale ".has-messages" (else every later prompt of that owl takes the slow
// path for good); a row pending but unreadable keeps it.
TEST_F(InboxProgram, FindingNothingPendingLowersTheMarker) {
  struct Spool {
    const char* name;
    std::function<void(PerchBuilder&)> fill;
    bool marker_after;
  };
  const Spool spools[] = {
      {"no spool", [](PerchBuilder&) {}, false},
      {"an empty spool", [](PerchBuilder& bob) { ASSERT_TRUE(open_spool(bob.perch())); }, false},
      {"all delivered",
       [](PerchBuilder& bob) {
         bob.message({"carol", "old", 5, 0, true});
       },
       false},
      {"all expired",
       [](PerchBuilder& bob) {
         bob.message({"carol", "old", 5, 60, false});
       },
       false},
      {"one pending but unreadable",
       [](PerchBuilder& bob) {
         auto spool = open_spool(bob.perch());
         ASSERT_TRUE(spool);
         ASSERT_TRUE(spool->execute(
             "INSERT INTO messages (from_id, body, created_at) VALUES ('dave', 'x', 'soon')"));
       },
       true},
  };
  const std::vector<std::string> consumers[] = {
      {"inbox", "bob", "--take"}, {"inbox", "bob", "--take", "--json"},
      {"hook", "prompt"},         {"hook", "post-tool"},
      {"hook", "stop"},           {"hook", "stop", "--no-wake"},
  };
  for (const Spool& spool : spools) {
    for (const auto& args : consumers) {
      SCOPED_TRACE(std::string(spool.name) + ": " + args[0] + " " + args[1] + " " +
                   (args.size() > 2 ? args[2] : ""));
      TempHome& home = fresh_home();
      PerchBuilder bob(home.owlery(), "bob");
      bob.live("live").ready();
      spool.fill(bob);
      write_text(bob.dir() / ".has-messages", "");
      ProgramSpec spec = owl_spec(kOwl, home.home().string(), args, {{"OWL", "bob"}});
      spec.input = "{}";
      const ProgramRun run = run_program(spec);
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(fs::exists(bob.dir() / ".has-messages"), spool.marker_after);
    }
  }
}

// Senders and takers at once: every message is taken exactly once, and none
// is left both taken and pending.
TEST_F(InboxProgram, TakeUnderConcurrentSends) {
  home_.make_perch("bob");
  constexpr int kSenders = 3;
  constexpr int kEach = 8;
  std::atomic<int> senders_left{kSenders};
  std::vector<std::string> outputs;
  std::vector<int> take_statuses;
  std::mutex outputs_mutex;

  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        owl({"send", "bob", "m" + std::to_string(s) + "-" + std::to_string(i)});
      }
      --senders_left;
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      bool last = false;
      while (!last) {
        last = senders_left == 0;
        const ProgramRun run = owl({"inbox", "bob", "--take", "--json"});
        std::lock_guard lock(outputs_mutex);
        outputs.push_back(run.out);
        take_statuses.push_back(run.exit_status);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::multiset<std::int64_t> taken;
  std::set<std::string> bodies;
  for (const std::string& out : outputs) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto message = nlohmann::json::parse(line);
      taken.insert(message["id"].get<std::int64_t>());
      bodies.insert(message["body"].get<std::string>());
    }
  }
  // A take that waited for another's write lock still succeeds.
  EXPECT_EQ(std::count(take_statuses.begin(), take_statuses.end(), 0),
            static_cast<std::ptrdiff_t>(take_statuses.size()));
  const int sent = kSenders * kEach;
  EXPECT_EQ(spool_count([](const SpoolRow&) { return true; }), sent);
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(sent));  // none lost, none twice
  EXPECT_EQ(std::set<std::int64_t>(taken.begin(), taken.end()).size(), taken.size());
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(sent));
  EXPECT_EQ(spool_count(not_delivered), 0);
  EXPECT_FALSE(fs::exists(marker()));
}

// A take that starts while another connection holds the spool's write lock
// waits for it instead of failing: it ends well, every message it shows is
// taken, and every one it does not show (the row committed meanwhile, when
// the take did not see it) stays pending under the marker.
TEST_F(InboxProgram, TakeWaitsForAWriteLockHeldElsewhere) {
  PerchBuilder(home_.owlery(), "bob").message({"alice", "before", 1000000000, 0, false});
  write_text(marker(), "");
  auto holder = open_spool(perch_at(home_.owlery() / "bob"));
  ASSERT_TRUE(holder.has_value()) << holder.error().text();
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").has_value());
  ASSERT_TRUE(holder
                  ->execute("INSERT INTO messages (from_id, body, created_at) "
                            "VALUES ('carol', 'meanwhile', 1000000001)")
                  .has_value());

  ProgramRun run;
  std::thread take([&] { run = owl({"inbox", "bob", "--take", "--json"}); });
  // Long enough for the take to reach the lock, well inside its lock wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto committed = holder->exec("COMMIT");
  take.join();
  ASSERT_TRUE(committed.has_value()) << committed.error().text();

  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::set<std::int64_t> shown;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    shown.insert(nlohmann::json::parse(line)["id"].get<std::int64_t>());
  }
  EXPECT_EQ(shown.count(1), 1u) << run.out;
  for (const SpoolRow& row : read_spool(home_.owlery() / "bob")) {
    EXPECT_EQ(row.delivered, shown.count(row.id) == 1) << row;
  }
  EXPECT_EQ(fs::exists(marker()), spool_count(not_delivered) > 0);
}

}  // namespace
}  // namespace kiv::testing
