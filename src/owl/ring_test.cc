// Tests of ring on a private home: the outcomes it shares with send, the
// wait for the target's reply (answered by a thread playing the target),
// the timeout, and the senders it refuses before sending anything.
#include "owl/ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/process.h"
#include "common/spool/consumer.h"
#include "common/spool/spool.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HomeTest;
using testing::PerchBuilder;
using testing::SpoolRow;

class RingTest : public HomeTest {
 protected:
  std::vector<SpoolRow> spool_of(const std::string& id) const {
    return testing::read_spool(home_.owlery() / id);
  }
  Perch perch(const std::string& id) const { return testing::perch_at(home_.owlery() / id); }
};

TEST_F(RingTest, OutcomesWithoutAWait) {
  PerchBuilder(home_.owlery(), "sleeper").dead("live");
  PerchBuilder(home_.owlery(), "awake").live("live").ready();
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    RingStatus status;
    std::size_t target_rows;  // rows in the target's spool afterwards
  };
  const std::vector<Case> cases = {
      {"no perch", "ghost", "hi", RingStatus::NoPerch, 0},
      {"invalid target", "a/b", "hi", RingStatus::NoPerch, 0},
      {"blank message", "awake", " \n\t ", RingStatus::EmptyMessage, 0},
      {"target not live", "sleeper", "  hi  ", RingStatus::Queued, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ring_result(c.target, "bob", c.body, 5s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->target, c.target);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->reply, std::nullopt);
    if (c.target_rows > 0) {
      const auto rows = spool_of(c.target);
      ASSERT_EQ(rows.size(), c.target_rows);
      EXPECT_EQ(rows[0].body, "hi");
      EXPECT_EQ(rows[0].from_id, "bob");
    }
  }
  EXPECT_FALSE(fs::exists(home_.owlery() / "ghost"));
}

TEST_F(RingTest, SendersRefusedBeforeAnythingIsSent) {
  PerchBuilder(home_.owlery(), "awake").live("live").ready();
  // A sender registered as a listener with a running process.
  testing::register_agent_row(home_.owlery(), "listening", "127.0.0.1:9",
                              platform::current_process_id());
  struct Case {
    const char* name;
    std::string sender;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"empty", "", "ring needs a sender"},
      {"line feed", "bob\nforged", "not a valid sender id"},
      {"carriage return", "bob\rforged", "not a valid sender id"},
      {"slash", "a/b", "not a valid sender id"},
      {"dot dot", "..", "not a valid sender id"},
      {"not UTF-8", "b\xFF", "not a valid sender id"},
      {"the session cache", ".session-cache", "not a valid sender id"},
      {"the registry's log", ".registry-wal", "not a valid sender id"},
      {"a dash first", "-x", "not a valid sender id"},
      {"an escape", "b\x1b[2J", "not a valid sender id"},
      {"a running listener", "listening", "listening is listening (owl listen)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ring_result("awake", c.sender, "hi", 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << result.error();
    EXPECT_TRUE(spool_of("awake").empty());
  }
}

// The reply is the first message from the target queued after the ring
// began; older ones and other senders' do not count, and the reply is taken.
TEST_F(RingTest, ReplyFromTheTargetIsTakenAndReturned) {
  PerchBuilder(home_.owlery(), "alice").live("live").ready();
  PerchBuilder(home_.owlery(), "bob").message({"alice", "old news", 100, 0, false});

  std::thread alice([&] {
    // Plays the target: waits for the ring, then another owl speaks first,
    // then alice replies twice.
    const auto end = std::chrono::steady_clock::now() + 15s;
    // Through the consumer, which waits on the ring's locks.
    auto rung = [&] {
      auto pending = pending_messages(perch("alice"));
      return pending && !pending->empty();
    };
    while (!rung() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    (void)enqueue_message(perch("bob"), "carol", "not the reply");
    (void)enqueue_message(perch("bob"), "alice", "pong");
    (void)enqueue_message(perch("bob"), "alice", "and more");
  });
  const auto result = ring_result("alice", "bob", "ping", 20s);
  alice.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, RingStatus::SentAndReplied);
  EXPECT_EQ(result->reply, "pong");

  const auto ring = spool_of("alice");
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].from_id, "bob");
  EXPECT_EQ(ring[0].body, "ping");
  std::vector<std::string> pending;
  for (const SpoolRow& row : spool_of("bob")) {
    if (!row.delivered) pending.push_back(row.body);
  }
  EXPECT_EQ(pending, (std::vector<std::string>{"old news", "not the reply", "and more"}));
}

TEST_F(RingTest, NoReplyInTimeIsAnErrorAfterDelivery) {
  PerchBuilder(home_.owlery(), "alice").live("live").ready();
  const auto result = ring_result("alice", "bob", "ping", 1s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no reply from alice within 1 s");
  ASSERT_EQ(spool_of("alice").size(), 1u);
  // The sender's perch was made, so that a late reply is kept.
  EXPECT_TRUE(fs::is_directory(home_.owlery() / "bob"));
}

}  // namespace
}  // namespace kiv
