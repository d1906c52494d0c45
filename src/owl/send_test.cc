// Tests of the send command: classification, frames on a real
// loopback listener, the spool fallback and the registry clean-up.
#include "owl/send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/process.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "common/sqlite/sqlite.h"
#include "support/child_process.h"
#include "support/frames.h"
#include "support/loopback_listener.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::LoopbackListener;
using kiv::testing::PerchBuilder;

struct Spooled {
  std::string from;
  std::string body;
  bool operator==(const Spooled&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Spooled& s) {
  return out << "{" << s.from << ", " << s.body.size() << " bytes}";
}

class SendTest : public kiv::testing::HomeTest {
 protected:
  // A perch whose ready marker stands and whose owner is this test program.
  fs::path live_perch(const std::string& id) {
    return PerchBuilder(home_.owlery(), id).ready().live();
  }

  // A perch whose ready marker stands but whose owner is gone.
  fs::path dead_perch(const std::string& id) {
    return PerchBuilder(home_.owlery(), id).ready().dead();
  }

  void register_agent(const std::string& id, const std::string& address, std::int64_t pid) {
    kiv::testing::register_agent_row(home_.owlery(), id, address, pid);
  }

  bool registered(const std::string& id) { return agent_address(id, home_.owlery()).has_value(); }

  std::vector<Spooled> spooled(const std::string& id) {
    std::vector<Spooled> rows;
    for (const auto& row : kiv::testing::read_spool(home_.owlery() / id)) {
      rows.push_back({row.from_id, row.body});
    }
    return rows;
  }

  SendOutcome send(std::string_view target, std::string_view sender, std::string_view body) {
    auto result = send_result(target, sender, body);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.has_value() ? result.value() : SendOutcome{};
  }
};

void expect_outcome(const SendOutcome& outcome, std::string_view target, SendStatus status) {
  EXPECT_EQ(outcome.target, target);
  EXPECT_EQ(outcome.status, status);
  EXPECT_EQ(outcome.queued, status == SendStatus::Queued);
}

TEST(MessageFrame, TextAndLengthPrefix) {
  EXPECT_EQ(message_frame_text("test-from", "hello"), "__REPLY_TO__:test-from\nhello\n");
  EXPECT_EQ(message_frame_text("", "hello"), "hello\n");
  const struct {
    std::uint64_t size;
    std::optional<std::array<unsigned char, 4>> prefix;
  } cases[] = {
      {0, std::array<unsigned char, 4>{0, 0, 0, 0}},
      {0x1D, std::array<unsigned char, 4>{0, 0, 0, 0x1D}},
      {0x01020304, std::array<unsigned char, 4>{1, 2, 3, 4}},
      {4294967295u, std::array<unsigned char, 4>{0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296u, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_length_prefix(c.size), c.prefix) << c.size;
  }
}

TEST_F(SendTest, NoPerchWhateverTheBody) {
  for (const char* body : {"hello", "", "   "}) {
    SCOPED_TRACE(body);
    expect_outcome(send("nonexistent-test-perch-xyz", "test-from", body),
                   "nonexistent-test-perch-xyz", SendStatus::NoPerch);
  }
  EXPECT_FALSE(fs::exists(home_.owlery() / "nonexistent-test-perch-xyz"));
  EXPECT_FALSE(fs::exists(home_.owlery() / ".registry"));
}

TEST_F(SendTest, InvalidTargetsTouchNothing) {
  // A directory that "../outside" would name from the owlery, if it were a
  // path: it must stay untouched.
  fs::create_directories(home_.home() / "outside");
  for (std::string target :
       std::vector<std::string>{"..", ".", "", "a/b", "a\\b", "a:b", "../outside", "x\\..\\y",
                                std::string("nul\0id", 6)}) {
    SCOPED_TRACE(::testing::PrintToString(target));
    expect_outcome(send(target, "test-from", "hello"), target, SendStatus::NoPerch);
  }
  if (fs::exists(home_.owlery())) {
    EXPECT_TRUE(fs::is_empty(home_.owlery()));
  }
  EXPECT_TRUE(fs::is_empty(home_.home() / "outside"));
}

TEST_F(SendTest, BlankBodyToAPerchOpensNoDatabase) {
  home_.make_perch("test-empty-body-perch");
  for (const char* body : {"   ", "", "\t\r\n", "\u3000\u00A0\u2028"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(body)));
    expect_outcome(send("test-empty-body-perch", "test-from", body), "test-empty-body-perch",
                   SendStatus::EmptyMessage);
  }
  live_perch("live-owl");
  expect_outcome(send("live-owl", "test-from", " \n "), "live-owl", SendStatus::EmptyMessage);
  EXPECT_FALSE(fs::exists(home_.owlery() / "test-empty-body-perch" / "spool.db"));
  EXPECT_FALSE(fs::exists(home_.owlery() / "live-owl" / "spool.db"));
  EXPECT_FALSE(fs::exists(home_.owlery() / ".registry"));
}

TEST_F(SendTest, UnregisteredTargetsAreSpooled) {
  const struct {
    const char* name;
    std::string target;
    SendStatus status;
  } cases[] = {
      {"live owner", "live-owl", SendStatus::Sent},
      {"dead owner", "dead-owl", SendStatus::Queued},
      {"no ready marker", "plain-perch", SendStatus::Queued},
      {"ready marker without metadata", "bare-ready", SendStatus::Sent},
  };
  live_perch("live-owl");
  dead_perch("dead-owl");
  home_.make_perch("plain-perch");
  PerchBuilder(home_.owlery(), "bare-ready").ready();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(send(c.target, "alice", "  hi there \n"), c.target, c.status);
    EXPECT_EQ(spooled(c.target), (std::vector<Spooled>{{"alice", "hi there"}}));
    EXPECT_TRUE(fs::exists(home_.owlery() / c.target / ".has-messages"));
  }
}

TEST_F(SendTest, AnonymousSenderIsSpooledAsEmptyText) {
  home_.make_perch("bob");
  expect_outcome(send("bob", "", "hi"), "bob", SendStatus::Queued);
  EXPECT_EQ(spooled("bob"), (std::vector<Spooled>{{"", "hi"}}));
}

TEST_F(SendTest, SenderIsPassedOnUntrimmed) {
  home_.make_perch("bob");
  expect_outcome(send("bob", " al ice ", " hi "), "bob", SendStatus::Queued);
  EXPECT_EQ(spooled("bob"), (std::vector<Spooled>{{" al ice ", "hi"}}));
}

TEST_F(SendTest, RegisteredListenerGetsTheFrame) {
  const struct {
    const char* name;
    std::string sender;
    std::string body;
    std::string frame;
  } cases[] = {
      {"named sender", "test-from", "hello",
       std::string("\x00\x00\x00\x1D", 4) + "__REPLY_TO__:test-from\nhello\n"},
      {"anonymous sender", "", "hello", std::string("\x00\x00\x00\x06", 4) + "hello\n"},
      {"trimmed body", "a", "\u3000 two\nlines \t",
       testing::frame_bytes("__REPLY_TO__:a\ntwo\nlines\n")},
  };
  live_perch("live-owl");
  home_.make_perch("quiet-owl");  // not live
  for (const auto& c : cases) {
    for (const auto& [target, status] :
         {std::pair{"live-owl", SendStatus::Sent}, std::pair{"quiet-owl", SendStatus::Queued}}) {
      SCOPED_TRACE(std::string(c.name) + " to " + target);
      LoopbackListener listener(LoopbackListener::Mode::Record);
      // Re-registering: each case has a listener of its own.
      (void)remove_agent(target, home_.owlery());
      register_agent(target, listener.address(), platform::current_process_id());

      expect_outcome(send(target, c.sender, c.body), target, status);
      auto received = listener.wait_for(1, 5s);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0], c.frame);
      EXPECT_TRUE(spooled(target).empty());
      EXPECT_FALSE(fs::exists(home_.owlery() / target / ".has-messages"));
    }
  }
}

TEST_F(SendTest, IPv6ListenerGetsTheFrame) {
  std::unique_ptr<LoopbackListener> listener;
  try {
    listener = std::make_unique<LoopbackListener>(LoopbackListener::Mode::Record, true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  live_perch("owl6");
  register_agent("owl6", listener->address(), platform::current_process_id());
  expect_outcome(send("owl6", "", "over six"), "owl6", SendStatus::Sent);
  auto received = listener->wait_for(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], testing::frame_bytes("over six\n"));
  EXPECT_TRUE(spooled("owl6").empty());
}

// Every message reaches the spool; only the row of an agent whose process is
// gone is removed.
TEST_F(SendTest, FailedConnectSpoolsAndDropsOnlyDeadAgents) {
  const std::string refused = "127.0.0.1:" + std::to_string(kiv::testing::refused_loopback_port());
  const struct {
    const char* name;
    std::string address;
    bool agent_alive;
    bool row_stays;
  } cases[] = {
      {"refused, agent gone", refused, false, false},
      {"refused, agent running", refused, true, true},
      // A dead agent's row is stale whatever its address: it goes before any
      // connect is tried.
      {"not a socket address, agent gone", "localhost:80", false, false},
      {"address with a blank, agent gone", "127.0.0.1: 80", false, false},
      {"not a socket address, agent running", "localhost:80", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = std::string("owl-") + std::to_string(&c - cases);
    live_perch(target);
    const std::int64_t pid =
        c.agent_alive ? platform::current_process_id() : kiv::testing::reaped_pid();
    register_agent(target, c.address, pid);
    expect_outcome(send(target, "test-from", "hello"), target, SendStatus::Sent);
    EXPECT_EQ(spooled(target), (std::vector<Spooled>{{"test-from", "hello"}}));
    EXPECT_EQ(registered(target), c.row_stays);
  }
}

TEST_F(SendTest, TimedOutConnectKeepsALiveAgentAndSpools) {
  kiv::testing::StalledListener stalled;
  dead_perch("slow-owl");
  register_agent("slow-owl", stalled.address(), platform::current_process_id());
  // What follows a timed-out connect matters here; the command's own two
  // seconds are waited out by the test below.
  set_connect_limit_for_testing(200ms);
  const auto outcome = send("slow-owl", "test-from", "hello");
  set_connect_limit_for_testing(std::nullopt);
  expect_outcome(outcome, "slow-owl", SendStatus::Queued);
  EXPECT_EQ(spooled("slow-owl"), (std::vector<Spooled>{{"test-from", "hello"}}));
  EXPECT_TRUE(registered("slow-owl"));
}

TEST_F(SendTest, StalledConnectGivesUpAfterTwoSeconds) {
  kiv::testing::StalledListener stalled;
  dead_perch("slow-owl");
  register_agent("slow-owl", stalled.address(), platform::current_process_id());
  const auto start = std::chrono::steady_clock::now();
  expect_outcome(send("slow-owl", "test-from", "hello"), "slow-owl", SendStatus::Queued);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(spooled("slow-owl"), (std::vector<Spooled>{{"test-from", "hello"}}));
  EXPECT_GE(took, 1900ms) << "the connect gave up before its two seconds";
  // The spool and registry work beside the wait may be slow on a busy
  // machine; a connect that waits twice its time still fails here.
  EXPECT_LT(took, 4s) << "the connect waited well beyond its two seconds";
}

TEST_F(SendTest, BrokenWriteAlsoSpools) {
  // The listener resets every connection, and the body is far larger than
  // what the two socket buffers can take, so the write must fail.
  LoopbackListener listener(LoopbackListener::Mode::CloseAtOnce, false, 4096);
  live_perch("rude-owl");
  register_agent("rude-owl", listener.address(), platform::current_process_id());
  const std::string body(24 << 20, 'm');
  expect_outcome(send("rude-owl", "test-from", body), "rude-owl", SendStatus::Sent);
  EXPECT_EQ(listener.wait_for(1, 5s).size(), 1u);
  EXPECT_EQ(spooled("rude-owl"), (std::vector<Spooled>{{"test-from", body}}));
  EXPECT_TRUE(registered("rude-owl"));
}

// Puts the wait for a listener's end of stream at `limit` for the owner's
// lifetime.
class ScopedPeerCloseLimit final {
 public:
  explicit ScopedPeerCloseLimit(std::chrono::milliseconds limit) {
    set_peer_close_limit_for_testing(limit);
  }
  ~ScopedPeerCloseLimit() { set_peer_close_limit_for_testing(std::nullopt); }
  ScopedPeerCloseLimit(const ScopedPeerCloseLimit&) = delete;
  ScopedPeerCloseLimit& operator=(const ScopedPeerCloseLimit&) = delete;
};

// After the frame the sender waits for the listener's end of stream: only
// that end counts as delivered. A reset instead means the frame may not have
// been read, and the message goes to the spool as well; so does a listener
// that never closes, or talks instead of closing.
TEST_F(SendTest, TheListenersEndDecidesWhetherTheMessageIsSpooled) {
  using Mode = LoopbackListener::Mode;
  const struct {
    const char* name;
    Mode mode;
    bool spooled;
  } cases[] = {
      {"reads the frame and closes", Mode::Record, false},
      {"closes without reading", Mode::CloseUnread, true},
      {"never closes", Mode::KeepOpen, true},
      {"talks instead of closing", Mode::TalkThenClose, true},
      {"resets while the sender waits", Mode::ResetAfterReading, true},
      {"replies, then closes", Mode::ReplyThenClose, false},
  };
  // Short: only the listener that never closes waits it out.
  ScopedPeerCloseLimit limit(300ms);
  const std::string frame = testing::frame_bytes("__REPLY_TO__:alice\nhi\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = std::string("owl-") + std::to_string(&c - cases);
    live_perch(target);
    LoopbackListener listener(c.mode);
    register_agent(target, listener.address(), platform::current_process_id());
    expect_outcome(send(target, "alice", "hi"), target, SendStatus::Sent);
    const std::vector<Spooled> expected =
        c.spooled ? std::vector<Spooled>{{"alice", "hi"}} : std::vector<Spooled>{};
    EXPECT_EQ(spooled(target), expected);
    EXPECT_EQ(fs::exists(home_.owlery() / target / ".has-messages"), c.spooled);
    if (c.mode == Mode::Record || c.mode == Mode::KeepOpen) {
      const auto received = listener.wait_for(1, 5s);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0], frame);
    }
    EXPECT_TRUE(registered(target));
  }
}

TEST_F(SendTest, MessageStoredNowhereIsAnError) {
  for (const char* target : {"bob", "live-bob"}) {
    SCOPED_TRACE(target);
    auto perch = std::string(target) == "bob" ? home_.make_perch(target) : live_perch(target);
    fs::create_directories(perch / "spool.db");
    auto result = send_result(target, "alice", "hi");
    ASSERT_FALSE(result.has_value());
    const std::string prefix = "message to " + std::string(target) + " was not delivered: ";
    EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
    EXPECT_GT(result.error().size(), prefix.size()) << "the cause is missing";
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
  }
}

TEST_F(SendTest, DirectDeliveryNeedsNoSpool) {
  LoopbackListener listener(LoopbackListener::Mode::Record);
  auto perch = home_.make_perch("bob");
  fs::create_directories(perch / "spool.db");
  register_agent("bob", listener.address(), platform::current_process_id());
  expect_outcome(send("bob", "alice", "hi"), "bob", SendStatus::Queued);
  auto received = listener.wait_for(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], testing::frame_bytes("__REPLY_TO__:alice\nhi\n"));
}

}  // namespace
}  // namespace kiv
