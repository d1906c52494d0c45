// The stop command's guards: a perch whose metadata is caught mid-rewrite is
// not removed, and a process that started after the metadata naming its pid
// was written is not ended (only children started here are signalled).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "owl/stop.h"
#include "support/child_process.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::ChildProcess;
using kiv::testing::info_json_text;
using kiv::testing::PerchBuilder;
using kiv::testing::TempHome;
using kiv::testing::write_text;

class StopGuardsTest : public kiv::testing::HomeTest {};

TEST_F(StopGuardsTest, MetadataCaughtMidRewriteKeepsThePerch) {
  const fs::path perch = home_.make_perch("busy");
  const fs::path info = perch / "info.json";
  // A pid written as text: nothing is ended; the state keeps the perch.
  const std::string text = info_json_text("\"none\"", "listener");
  write_text(info, text);
  std::atomic<bool> done{false};
  // The owl rewrites its metadata in place, about every two milliseconds,
  // and the file lies empty for half of that time.
  std::thread owl([&] {
    while (!done) {
      {
        std::ofstream out(info, std::ios::trunc);
        std::this_thread::sleep_for(1ms);
        out << text;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  int removed_in_round = -1;
  for (int round = 0; round < 100 && removed_in_round < 0; ++round) {
    (void)stop_result("busy", false);
    if (!fs::exists(perch)) removed_in_round = round;
  }
  done = true;
  owl.join();
  EXPECT_EQ(removed_in_round, -1);
}

TEST_F(StopGuardsTest, AProcessStartedAfterItsMetadataIsNotEnded) {
  struct Case {
    const char* name;
    bool all;
    // When the metadata was last written, against the child's start.
    std::chrono::seconds written;
    bool ended;
  };
  const Case cases[] = {
      {"single, written an hour before the start", false, -3600s, false},
      {"all, written an hour before the start", true, -3600s, false},
      {"single, written a day before the start", false, -86400s, false},
      {"single, written after the start", false, 0s, true},
      {"all, written after the start", true, 0s, true},
      // Within the clocks' granularity: taken for the writer.
      {"single, written a second before the start", false, -1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome& home = fresh_home();
    ChildProcess child = ChildProcess::start_sleeper();
    const fs::path perch =
        PerchBuilder(home.owlery(), "owl").owned_by(std::to_string(child.pid())).dir();
    if (c.written != 0s) {
      fs::last_write_time(perch / "info.json", fs::file_time_type::clock::now() + c.written);
    }
    (void)stop_result("owl", c.all);
    // An ended child exits at once; one left alone is still there after a
    // generous wait.
    EXPECT_EQ(child.wait_exited(c.ended ? 10000ms : 1000ms), c.ended);
    child.stop();
  }
}

}  // namespace
}  // namespace kiv
