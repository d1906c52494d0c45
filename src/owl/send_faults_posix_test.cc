// The send command never calls a message stored that is not: a stop that
// removes the perch between the spool's open and the insert, and a listener
// that accepts and then never reads, and how long a write to it may wait.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "common/owlery/layout.h"
#include "common/platform/process.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "owl/send.h"
#include "owl/stop.h"
#include "support/loopback_listener.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::LoopbackListener;

// Installs a pause between the spool's open and the insert for the owner's
// lifetime.
class ScopedEnqueuePause final {
 public:
  explicit ScopedEnqueuePause(std::function<void()> pause) {
    set_enqueue_pause_for_testing(std::move(pause));
  }
  ~ScopedEnqueuePause() { set_enqueue_pause_for_testing({}); }
  ScopedEnqueuePause(const ScopedEnqueuePause&) = delete;
  ScopedEnqueuePause& operator=(const ScopedEnqueuePause&) = delete;
};

class SendFaultsTest : public kiv::testing::HomeTest {};

TEST_F(SendFaultsTest, AStopBetweenOpenAndInsertLeavesTheMessageUndelivered) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool stored;
  };
  const Case cases[] = {
      {"nothing happens meanwhile", [] {}, true},
      // No metadata: the stop removes the whole perch, spool included.
      {"the perch is stopped meanwhile", [] { (void)stop_result("bob", false); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path perch = home_.make_perch("bob");
    Result<SendOutcome> result = [&] {
      ScopedEnqueuePause pause(c.meanwhile);
      return send_result("bob", "alice", "hello");
    }();
    if (c.stored) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->status, SendStatus::Queued);
      EXPECT_EQ(pending_count("bob", home_.owlery()).value(), 1);
    } else {
      ASSERT_FALSE(result.has_value()) << "reported as " << (result->queued ? "queued" : "sent");
      EXPECT_NE(result.error().find("not delivered"), std::string::npos) << result.error();
      // The perch stays gone: nothing re-creates it for the lost message.
      EXPECT_FALSE(fs::exists(fs::symlink_status(perch)));
    }
    fs::remove_all(perch);
  }
}

TEST_F(SendFaultsTest, AListenerThatNeverReadsGetsTheMessageSpooled) {
  // A small receive buffer and a body far beyond every socket buffer.
  LoopbackListener listener(LoopbackListener::Mode::NeverRead, false, 64 * 1024);
  home_.make_perch("deaf");
  kiv::testing::register_agent_row(home_.owlery(), "deaf", listener.address(),
                                   platform::current_process_id());
  const std::string body(24 * 1024 * 1024, 'm');

  // Where the stall is met matters here, not how long it takes: the
  // command's own limit is waited out by the test below.
  set_write_stall_limit_for_testing(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto result = send_result("deaf", "alice", body);
  const auto took = std::chrono::steady_clock::now() - start;
  set_write_stall_limit_for_testing(std::nullopt);

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, SendStatus::Queued);
  const auto stats = spool_stats("deaf", home_.owlery());
  ASSERT_TRUE(stats.has_value()) << stats.error().text();
  EXPECT_EQ(stats->messages, 1);
  EXPECT_EQ(stats->total_length, static_cast<std::int64_t>(body.size()));
  // The send waited for the stalled write before it spooled.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 60s);
}

TEST_F(SendFaultsTest, AFrameWriteThatMakesNoProgressGivesUpAfterFiveSeconds) {
  LoopbackListener listener(LoopbackListener::Mode::NeverRead, false, 64 * 1024);
  const auto address = platform::parse_socket_address(listener.address());
  ASSERT_TRUE(address.has_value());
  auto stream = platform::connect_tcp(*address, 2s);
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  const std::string body(24 * 1024 * 1024, 'm');

  const auto start = std::chrono::steady_clock::now();
  auto written = write_message_frame(*stream, "alice", body);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(written.has_value()) << "the whole frame went into a listener that never reads";
  EXPECT_GE(took, 4500ms) << "the write gave up before its five seconds";
  // Filling the socket buffers takes a moment on a busy machine; a write
  // that waits twice its time still fails here.
  EXPECT_LT(took, 10s) << "the write waited well beyond its five seconds";
}

}  // namespace
}  // namespace kiv
