// Tests of the process services on Windows: liveness through OpenProcess and
// termination through TerminateProcess, on children the test started itself.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/platform/process.h"
#include "common/platform/win32.h"
#include "support/child_process.h"

namespace kiv::platform {
namespace {

using kiv::testing::ChildProcess;
using namespace std::chrono_literals;

// Under Wine a process can still be opened for about half a second after it
// ended; liveness is polled, within a generous bound.
bool becomes_dead(std::uint32_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessWindowsTest, TerminateEndsTheChildItNames) {
  auto ended = ChildProcess::start_sleeper();
  auto bystander = ChildProcess::start_sleeper();
  ASSERT_TRUE(process_alive(ended.pid()));
  EXPECT_TRUE(terminate_process(ended.pid()));
  EXPECT_TRUE(ended.wait_exited(10s));
  EXPECT_TRUE(becomes_dead(ended.pid()));
  // Nothing else was touched.
  EXPECT_TRUE(process_alive(bystander.pid()));
  EXPECT_FALSE(bystander.wait_exited(0ms));
}

TEST(ProcessWindowsTest, IdsThatNameNoProcessAreNotAliveAndNotEnded) {
  const std::uint32_t gone = kiv::testing::reaped_pid();
  for (const std::uint32_t pid : {0u, gone, 0xFFFFFFFFu, 0xFFFFFFFCu}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(terminate_process(pid));
  }
}

// The creation time read through the handle decides: a child that started
// after the given moment is left alone, one that started before is ended.
TEST(ProcessWindowsTest, OnlyAProcessStartedByTheGivenMomentIsEnded) {
  struct Row {
    const char* name;
    std::chrono::system_clock::duration offset;  // from the moment after the start
    bool ended;
  };
  const Row rows[] = {
      {"an hour before its start", -1h, false},
      {"a day before its start", -24h, false},
      {"after its start", 1s, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = ChildProcess::start_sleeper();
    const auto started = std::chrono::system_clock::now();
    const auto result = terminate_process_started_by(child.pid(), started + row.offset);
    EXPECT_EQ(static_cast<bool>(result), row.ended);
    EXPECT_EQ(child.wait_exited(row.ended ? 10s : 500ms), row.ended);
  }
}

TEST(ProcessWindowsTest, CurrentProcessIsAlive) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::GetCurrentProcessId()));
  EXPECT_TRUE(process_alive(current_process_id()));
}

}  // namespace
}  // namespace kiv::platform
