// Tests of the stop command that need POSIX signals: an owl is ended, not
// asked to end, so one that ignores every signal it may still goes.
#include "owl/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ChildProcess;

class StopPosixTest : public kiv::testing::HomeTest {};

TEST_F(StopPosixTest, OwlThatIgnoresPoliteSignalsIsEndedAllTheSame) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "all mode" : "single mode");
    // Started before its metadata is written, as an owl's process is.
    ChildProcess owl = ChildProcess::start_stubborn_sleeper();
    kiv::testing::write_text(home_.make_perch("owl1") / "info.json",
                             kiv::testing::info_json_text(std::to_string(owl.pid()), "listener"));
    auto result = all ? stop_result(std::nullopt, true) : stop_result("owl1", false);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result.value().stopped, std::vector<std::string>{"owl1"});
    EXPECT_TRUE(owl.wait_exited(10s)) << "the owl's process still runs";
  }
}

}  // namespace
}  // namespace kiv
