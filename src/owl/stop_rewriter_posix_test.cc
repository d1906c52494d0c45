// Stop against an owl that keeps rewriting its "info.json" in place, so that
// a read may meet the file empty or half written: the stop still ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "owl/stop.h"
#include "support/perch_builder.h"
#include "support/program_run.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class StopRewriter : public testing::HomeTest {};

TEST_F(StopRewriter, AnOwlRewritingItsMetadataInPlaceIsEnded) {
  constexpr int kRounds = 8;
  const fs::path perch = home_.make_perch("rw");
  // Truncates and writes the record, as a careless owl does, every 1 to
  // 10 ms; its own pid is the one recorded.
  const std::string script = "cd '" + perch.string() +
                             "' || exit 9; json=$(printf '%s' \"$TEMPLATE\" | sed \"s/PID/$$/\");"
                             " while :; do printf '%s' \"$json\" > info.json;"
                             " sleep 0.00$(( RANDOM % 9 + 1 )); done";
  int left_running = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A stop that gave up on the record removed the perch.
    fs::create_directories(perch);
    testing::ProgramSpec spec;
    spec.path = "/bin/bash";
    spec.args = {"-c", script};
    spec.env.push_back({"TEMPLATE", testing::info_json_text("PID", "live")});
    testing::RunningProgram owl(spec);
    // The record is in place before the stop comes.
    const auto started = std::chrono::steady_clock::now();
    while (!fs::exists(perch / "info.json") &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    testing::write_text(perch / "ready", "");
    ASSERT_TRUE(stop_result(std::string_view("rw"), false).has_value());
    if (!owl.wait_exit(std::chrono::seconds(10))) ++left_running;
    owl.kill();
    (void)owl.wait_exit(std::chrono::seconds(10));
    fs::remove(perch / "info.json");
  }
  EXPECT_EQ(left_running, 0) << "of " << kRounds;
}

}  // namespace
}  // namespace kiv
