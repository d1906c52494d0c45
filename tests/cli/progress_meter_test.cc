// The progress line: silent for quick work, then redrawn in place at a
// bounded rate, and wiped at the end.
#include "cli/progress_meter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::cli {
namespace {

using std::chrono::milliseconds;

class ProgressMeterTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProgressMeter> make() {
    return std::make_unique<ProgressMeter>(
        [this](std::string_view text) { written_.emplace_back(text); }, [this] { return now_; },
        milliseconds(1000), milliseconds(100));
  }
  ProgressMeter::Clock::time_point now_{};
  std::vector<std::string> written_;
};

TEST_F(ProgressMeterTest, QuickWorkShowsNothing) {
  auto meter = make();
  for (std::size_t i = 1; i <= 5; ++i) {
    now_ += milliseconds(150);
    meter->update("Listing owls", i, 5);
  }
  meter.reset();
  EXPECT_TRUE(written_.empty());
}

TEST_F(ProgressMeterTest, LongWorkIsRedrawnAtABoundedRateAndWiped) {
  auto meter = make();
  now_ += milliseconds(999);
  meter->update("Checking perches", 1, 4);  // not yet a second
  now_ += milliseconds(1);
  meter->update("Checking perches", 2, 4);  // shown
  now_ += milliseconds(50);
  meter->update("Checking perches", 3, 4);  // too soon after the last
  meter->update("Checking perches", 4, 4);  // the last item always
  now_ += milliseconds(100);
  meter->update("Measuring spools", 1, 2);
  meter.reset();
  const std::vector<std::string> expected = {
      "\rChecking perches 2/4 (50%)\x1b[K",
      "\rChecking perches 4/4 (100%)\x1b[K",
      "\rMeasuring spools 1/2 (50%)\x1b[K",
      "\r\x1b[K",
  };
  EXPECT_EQ(written_, expected);
}

TEST_F(ProgressMeterTest, PercentIsRoundedDown) {
  struct Case {
    const char* name;
    std::size_t done, total;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"almost", 9999, 10000, "\rx 9999/10000 (99%)\x1b[K"},
      {"a third", 1, 3, "\rx 1/3 (33%)\x1b[K"},
      {"nothing to do", 0, 0, "\rx 0/0 (100%)\x1b[K"},
  };
  for (const auto& c : cases) {
    written_.clear();
    auto meter = make();
    now_ += milliseconds(2000);
    meter->update("x", c.done, c.total);
    ASSERT_FALSE(written_.empty()) << c.name;
    EXPECT_EQ(written_[0], c.line) << c.name;
  }
}

TEST_F(ProgressMeterTest, ReportsReachOnlyTheInstalledReporterOfTheThread) {
  auto meter = make();
  now_ += milliseconds(2000);
  report_progress("before", 1, 1);
  {
    ScopedProgressReporter scope(*meter);
    report_progress("inside", 1, 1);
  }
  report_progress("after", 1, 1);
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0], "\rinside 1/1 (100%)\x1b[K");
}

}  // namespace
}  // namespace kiv::cli
