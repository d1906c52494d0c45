// Whether a process started by a given moment, on every system: the test
// that tells a record's writer from a later process that bears its pid.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "common/platform/process.h"
#include "support/child_process.h"

namespace kiv::platform {
namespace {

using kiv::testing::ChildProcess;
using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(ProcessStartedBy, OnlyARunningProcessThatStartedByTheMoment) {
  const auto child = ChildProcess::start_sleeper();
  const auto now = system_clock::now();
  struct Case {
    const char* name;
    std::uint32_t pid;
    system_clock::time_point latest_start;
    bool started_by;
  };
  const Case cases[] = {
      {"the calling process, by now", current_process_id(), now, true},
      {"a child started just now, by a moment ahead", child.pid(), now + 10s, true},
      {"a child started just now, by an hour ago", child.pid(), now - 1h, false},
      {"a child started just now, by a day ago", child.pid(), now - 24h, false},
      {"a reaped child, by an hour ahead", kiv::testing::reaped_pid(), now + 1h, false},
      {"no process's id 0", 0, now + 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start times of these are known: how an unknown one counts does
    // not change the answer.
    EXPECT_EQ(process_started_by(c.pid, c.latest_start), c.started_by);
    EXPECT_EQ(process_started_by(c.pid, c.latest_start, UnknownStart::InTime), c.started_by);
  }
}

}  // namespace
}  // namespace kiv::platform
