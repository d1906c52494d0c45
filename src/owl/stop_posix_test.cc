// Tests of the stop command that need POSIX signals: an owl is ended, not
// asked to end, so one that ignores every signal it may still goes.
#include "owl/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "owl/stop_test_support.h"
#include "support/child_process.h"
#include "support/file_tree.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ChildProcess;
using kiv::testing::info_json_text;
using kiv::testing::tree_names;
using stop_test::kCleanedListener;
using stop_test::StopTest;
namespace fs = std::filesystem;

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

TEST_F(StopTest, AllModeReportsANameThatIsNotUtf8Lossily) {
  ChildProcess owl = ChildProcess::start_sleeper();
  const std::string raw = "owl\xFF";
  auto dir = perch(raw, info_json_text(std::to_string(owl.pid()), "listener"));
  ASSERT_TRUE(fs::exists(dir)) << "the file system refuses non-UTF-8 names";
  furnish(dir);
  StopOutcome outcome = stop(std::nullopt, true);
  EXPECT_EQ(outcome.stopped, std::vector<std::string>{"owl\xEF\xBF\xBD"});
  EXPECT_TRUE(owl.wait_exited(5s));
  // The perch itself was cleaned; nothing was made under the lossy name.
  EXPECT_EQ(tree_names(dir), kCleanedListener);
  EXPECT_EQ(tree_names(home_.owlery()).count("owl\xEF\xBF\xBD"), 0u);
}

}  // namespace
}  // namespace kiv
