// Tests of the doctor's registry check: each condition of the file, probes
// of real loopback listeners, and what the repair cleans.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "common/registry/registry.h"
#include "common/sqlite/sqlite.h"
#include "owl/doctor/doctor.h"
#include "owl/doctor/doctor_test_support.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using namespace doctor_test;
using namespace std::chrono_literals;
using testing::LoopbackListener;

// Builds registry files in each state the check tells apart, from no file to several agents, and
// compares the single row that check_registry returns. An entry is healthy only when its process
// runs and its address accepts a connection, so the tests pair live or dead pids with listening,
// refused or unreadable addresses. With repair, they read the registered ids back, because the row
// alone does not tell which entries went: the repair removes by process and leaves an unreachable
// entry whose process still runs.
std::int64_t live_pid() { return platform::current_process_id(); }
// The pid belongs to a child that has already ended and been reaped, so no process, not even a
// zombie, should answer to it.
std::int64_t dead_pid() { return testing::reaped_pid(); }
std::string refused_address() {
  return "127.0.0.1:" + std::to_string(testing::refused_loopback_port());
}

class RegistryCheckTest : public testing::HomeTest {
 protected:
  // The tests write the registry file straight into the owlery, so that directory has to be there
  // first.
  void SetUp() override { std::filesystem::create_directories(home_.owlery()); }

  std::filesystem::path registry() const { return home_.owlery() / ".registry"; }
};

// The check tests for the file before it opens anything. Opening first could leave a new empty
// database behind, which the second assertion would catch.
TEST_F(RegistryCheckTest, NoFileIsNormalAndIsNotCreated) {
  for (const bool repair : {false, true}) {
    EXPECT_EQ(check_registry(repair), no_registry());
    EXPECT_FALSE(platform::exists(registry()));
  }
}

// SQLite takes a file of zero bytes as a valid empty database, so opening succeeds and the only
// thing amiss is the absent table.
TEST_F(RegistryCheckTest, EmptyFileHasNoAgentsTable) {
  testing::write_text(registry(), "");
  EXPECT_EQ(check_registry(false), pass("registry", "empty registry (no agents table)"));
  // The look created no table.
  EXPECT_EQ(testing::read_text(registry()), "");
}

TEST_F(RegistryCheckTest, FileThatIsNotADatabaseHasNoAgentsTable) {
  // These bytes lack the SQLite file header. The expected row is still a pass for a missing table,
  // not a failure to open, and asking for repair changes nothing because the check returns before
  // that step.
  testing::write_text(registry(), std::string(4096, 'x'));
  EXPECT_EQ(check_registry(true), pass("registry", "empty registry (no agents table)"));
}

TEST_F(RegistryCheckTest, DatabaseWithoutTheAgentsTable) {
  {
    // The inner block closes this connection before the check opens the same file.
    auto db = sqlite::Connection::open(registry(), sqlite::Connection::default_flags());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("CREATE TABLE other (x INTEGER)").has_value());
  }
  EXPECT_EQ(check_registry(false), pass("registry", "empty registry (no agents table)"));
}

// Here the path exists but SQLite cannot open it, which is the one condition in these tests that
// yields a failed row rather than a pass or a warning.
TEST_F(RegistryCheckTest, DirectoryNamedRegistryCannotBeOpened) {
  (void)platform::create_directories(registry());
  EXPECT_EQ(check_registry(false),
            fail("registry", "cannot open registry: unable to open database file"));
}

TEST_F(RegistryCheckTest, TableWithoutRows) {
  // Opening through the registry's own function creates the agents table, so the check gets past
  // the missing-table answer and finds zero entries.
  ASSERT_TRUE(open_registry(home_.owlery()).has_value());
  EXPECT_EQ(check_registry(false), pass("registry", "no entries"));
}

TEST_F(RegistryCheckTest, RowsThatCannotBeReadAreSkipped) {
  register_agent_row(home_.owlery(), "negative", "127.0.0.1:1", -1);
  // 4294967296 is 2^32, one more than a 32-bit unsigned number can hold, and -1 lies below its
  // range. The scan drops both rows, so the entry list is empty though the table is not.
  register_agent_row(home_.owlery(), "too-large", "127.0.0.1:1", 4294967296);
  EXPECT_EQ(check_registry(true), pass("registry", "no entries"));
  // The repair was not asked for: nothing was stale.
  EXPECT_EQ(registered_ids(home_.owlery()), (std::vector<std::string>{"negative", "too-large"}));
}

// A new SQLite database uses the "delete" rollback journal. A switch to WAL would be stored in the
// file and so show up on the later connection, which makes this a test that the check leaves the
// database's settings alone.
TEST_F(RegistryCheckTest, LooksWithoutChangingTheJournalMode) {
  {
    auto db = sqlite::Connection::open(registry(), sqlite::Connection::default_flags());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(kRegistrySchema).has_value());
  }
  EXPECT_EQ(check_registry(false), pass("registry", "no entries"));
  auto db = sqlite::Connection::open(registry(), sqlite::Connection::default_flags());
  ASSERT_TRUE(db.has_value());
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  ASSERT_TRUE(mode->step().has_value());
  EXPECT_EQ(mode->column_text(0).value(), "delete");
}

// One registry entry: its process and its address, and the row it gives.
struct EntryCase {
  const char* label;
  bool process_alive;
  enum class Address { Listening, ListeningIpv6, Refused, HostName, Garbage, Empty } address;
  CheckRow row;           // without repair
  CheckRow repaired_row;  // with repair
  // Depends on process_alive alone: the address decides whether the entry is stale, but not
  // whether the repair removes it.
  bool kept_by_repair;    // the entry is still there after the repair
};

// Health needs both halves. A live pid on a closed port and a dead pid on a listening one both
// give "0 alive, 1 stale", but after repair the first entry is still registered and the second is
// gone. The suffix "-- cleaned" is added whenever a repair runs with something stale, even if no
// entry was removed.
const EntryCase kEntryCases[] = {
    {"healthy", true, EntryCase::Address::Listening, pass("registry", "1 entries, all healthy"),
     pass("registry", "1 entries, all healthy"), true},
    {"healthy_ipv6", true, EntryCase::Address::ListeningIpv6,
     pass("registry", "1 entries, all healthy"), pass("registry", "1 entries, all healthy"), true},
    {"live_pid_closed_port", true, EntryCase::Address::Refused,
     warn("registry", "0 alive, 1 stale"), warn("registry", "0 alive, 1 stale -- cleaned"), true},
    {"dead_pid_listening", false, EntryCase::Address::Listening,
     warn("registry", "0 alive, 1 stale"), warn("registry", "0 alive, 1 stale -- cleaned"), false},
    {"dead_pid_closed_port", false, EntryCase::Address::Refused,
     warn("registry", "0 alive, 1 stale"), warn("registry", "0 alive, 1 stale -- cleaned"), false},
    {"host_name_address", true, EntryCase::Address::HostName, warn("registry", "0 alive, 1 stale"),
     warn("registry", "0 alive, 1 stale -- cleaned"), true},
    {"garbage_address", true, EntryCase::Address::Garbage, warn("registry", "0 alive, 1 stale"),
     warn("registry", "0 alive, 1 stale -- cleaned"), true},
    {"empty_address", true, EntryCase::Address::Empty, warn("registry", "0 alive, 1 stale"),
     warn("registry", "0 alive, 1 stale -- cleaned"), true},
};

TEST_F(RegistryCheckTest, OneEntryEachCondition) {
  // One listener serves every round. It must outlive the loops, or the healthy cases would find
  // their port closed.
  LoopbackListener listener(LoopbackListener::Mode::Discard);
  // A machine without an IPv6 loopback skips the IPv6 case alone.
  std::unique_ptr<LoopbackListener> listener6;
  try {
    listener6 = std::make_unique<LoopbackListener>(LoopbackListener::Mode::Discard, true);
  } catch (const std::exception&) {
  }
  for (const bool repair : {false, true}) {
    for (const auto& c : kEntryCases) {
      // A null listener6 means that the constructor threw, so this case has no address to
      // register.
      if (c.address == EntryCase::Address::ListeningIpv6 && !listener6) continue;
      // Each case must start with no entries, since the rows expect a total of exactly one.
      testing::TempHome& home = fresh_home();
      std::string address;
      switch (c.address) {
        case EntryCase::Address::Listening:
          address = listener.address();
          break;
        case EntryCase::Address::ListeningIpv6:
          address = listener6->address();
          break;
        case EntryCase::Address::Refused:
          address = refused_address();
          break;
        case EntryCase::Address::HostName:
          // A name is never looked up, even when it names the listener.
          address = "localhost:" + std::to_string(listener.port());
          break;
        case EntryCase::Address::Garbage:
          address = "not an address";
          break;
        case EntryCase::Address::Empty:
          // Text that does not parse, empty or not, is replaced by port 0 of the loopback address,
          // where nothing accepts, so the entry counts as stale.
          address = "";
          break;
      }
      register_agent_row(home.owlery(), "agent", address,
                         c.process_alive ? live_pid() : dead_pid());
      const std::string label = std::string(c.label) + (repair ? " with repair" : "");
      EXPECT_EQ(check_registry(repair), repair ? c.repaired_row : c.row) << label;
      // Without repair the entry has to stay in every case, even when its process is dead.
      const bool kept = !repair || c.kept_by_repair;
      EXPECT_EQ(registered_ids(home.owlery()),
                kept ? std::vector<std::string>{"agent"} : std::vector<std::string>{})
          << label;
    }
  }
}

// "dead" has an address that answers but no process, and "silent" has a process but no answer, so
// each fails one half of the test and the count is 2 alive, 2 stale.
TEST_F(RegistryCheckTest, SeveralEntriesAreCountedTogether) {
  LoopbackListener a(LoopbackListener::Mode::Discard);
  LoopbackListener b(LoopbackListener::Mode::Discard);
  register_agent_row(home_.owlery(), "healthy-a", a.address(), live_pid());
  register_agent_row(home_.owlery(), "dead", a.address(), dead_pid());
  register_agent_row(home_.owlery(), "healthy-b", b.address(), live_pid());
  register_agent_row(home_.owlery(), "silent", refused_address(), live_pid());
  EXPECT_EQ(check_registry(false), warn("registry", "2 alive, 2 stale"));
  // The figures come from the scan made before the repair, so the row still counts the entry that
  // the repair then removes.
  EXPECT_EQ(check_registry(true), warn("registry", "2 alive, 2 stale -- cleaned"));
  // The registry's own rule removed the dead process's entry only.
  EXPECT_EQ(registered_ids(home_.owlery()),
            (std::vector<std::string>{"healthy-a", "healthy-b", "silent"}));
  // "silent" survived the repair because its process runs, and it is found stale again: 2 alive, 1
  // stale.
  EXPECT_EQ(check_registry(true), warn("registry", "2 alive, 1 stale -- cleaned"));
}

TEST_F(RegistryCheckTest, EachSilentEntryIsProbedForAFifthOfASecond) {
  // The probes run one after another: five entries that never answer take
  // five probe limits, a second in all; a limit ten times too long would
  // take ten seconds.
  testing::StalledListener stalled;
  constexpr int kEntries = 5;
  for (int i = 0; i < kEntries; ++i) {
    register_agent_row(home_.owlery(), "silent-" + std::to_string(i), stalled.address(),
                       live_pid());
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_registry(false), warn("registry", "0 alive, 5 stale"));
  const auto took = std::chrono::steady_clock::now() - start;
  // Five probes of 200 ms take about 1000 ms. The lower bound of 5 x 190 = 950 ms allows for timer
  // inaccuracy, and the upper bound leaves room for a slow machine.
  EXPECT_GE(took, kEntries * 190ms) << "a probe gave up before its limit";
  EXPECT_LT(took, 5s) << "a probe waited far beyond its limit";
}

TEST_F(RegistryCheckTest, HealthyEntriesOfRunningChildren) {
  LoopbackListener listener(LoopbackListener::Mode::Discard);
  auto one = testing::ChildProcess::start_sleeper();
  auto two = testing::ChildProcess::start_sleeper();
  register_agent_row(home_.owlery(), "one", listener.address(), one.pid());
  register_agent_row(home_.owlery(), "two", listener.address(), two.pid());
  // Nothing is stale yet, so the check returns before the repair step and both entries stay.
  EXPECT_EQ(check_registry(true), pass("registry", "2 entries, all healthy"));
  // Both entries share a listener that keeps answering, so only the end of this process can make
  // "two" stale.
  two.stop();
  EXPECT_EQ(check_registry(true), warn("registry", "1 alive, 1 stale -- cleaned"));
  EXPECT_EQ(registered_ids(home_.owlery()), (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace kiv
