// Tests of the doctor's perch check: which ready perches are active, which
// are stale, and what the repair removes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "owl/doctor/doctor.h"
#include "owl/doctor/doctor_test_support.h"
#include "support/child_process.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using namespace doctor_test;
using testing::info_json_text;

// Lays out perches in temporary homes, calls check_perches with and without repair, and compares
// both the returned rows and what is left on disk. PerchBuilder writes the ready marker and
// info.json, whose text is made from the live and dead pids of the fixture. A perch counts only
// when it has a ready marker; it is then active if its own process or its parent process runs, and
// stale otherwise. The summary row appears only when nothing is stale, so an expected list holds
// either that one row or warnings.
class PerchCheckTest : public PidsTest {
 protected:
};

// How one perch is laid out, and how the check must judge it.
struct PerchCase {
  const char* label;
  // Without the marker the check passes over the perch before it looks at the owner, so the perch
  // is neither active nor stale, whatever info.json says.
  bool ready;
  // The "info.json" text from the live and dead pids; empty for no file.
  std::string (*info)(const std::string& live, const std::string& dead);
  bool stale;  // else active, when ready
};

// One running process of the two is enough: a dead pid with a live parent is active, and so is the
// reverse. A pid written as text or as 0 names no running process, but it does not spoil the rest
// of the file: "4242" in quotes with a live parent is still active.
const PerchCase kPerchCases[] = {
    {"own_pid_running", true, [](auto& live, auto&) { return info_json_text(live, "listener"); },
     false},
    {"own_dead_parent_running", true,
     [](auto& live, auto& dead) { return info_json_text(dead, "listener", live); }, false},
    {"own_running_parent_dead", true,
     [](auto& live, auto& dead) { return info_json_text(live, "listener", dead); }, false},
    {"own_dead_no_parent", true, [](auto&, auto& dead) { return info_json_text(dead, "live"); },
     true},
    {"both_dead", true, [](auto&, auto& dead) { return info_json_text(dead, "live", dead); }, true},
    {"no_info_json", true, [](auto&, auto&) { return std::string(); }, true},
    {"unreadable_info_json", true, [](auto&, auto&) { return std::string("{not json"); }, true},
    {"pid_as_text_no_parent", true,
     [](auto&, auto&) { return info_json_text("\"4242\"", "listener"); }, true},
    {"pid_as_text_parent_running", true,
     [](auto& live, auto&) { return info_json_text("\"4242\"", "listener", live); }, false},
    {"pid_zero_no_parent", true, [](auto&, auto&) { return info_json_text("0", "listener"); },
     true},
    {"not_ready_owner_running", false,
     [](auto& live, auto&) { return info_json_text(live, "listener"); }, false},
    {"not_ready_owner_dead", false,
     [](auto&, auto& dead) { return info_json_text(dead, "listener"); }, false},
};

TEST_F(PerchCheckTest, JudgesEachPerchAloneWithAndWithoutRepair) {
  for (const bool repair : {false, true}) {
    for (const auto& c : kPerchCases) {
      // Each round reuses the id "owl-a", so it needs a home of its own; a marker removed or a
      // file left by the round before would change the verdict.
      PerchBuilder perch(fresh_home().owlery(), "owl-a");
      if (c.ready) perch.ready();
      const auto info = c.info(live_, dead_);
      if (!info.empty()) perch.info(info);

      std::vector<CheckRow> expected;
      if (!c.ready) {
        // The perch exists but is not counted, hence 0 active and 0 stale. A ready perch with a
        // running owner gives 1 active instead.
        expected = {no_stale_perches(0)};
      } else if (!c.stale) {
        expected = {no_stale_perches(1)};
      } else if (repair) {
        expected = {warn("perch:owl-a", "stale -- removed ready file")};
      } else {
        expected = {warn("perch:owl-a", "stale (pid + parent_pid dead)")};
      }
      const std::string label = std::string(c.label) + (repair ? " with repair" : "");
      EXPECT_EQ(check_perches(repair), expected) << label;
      // Only the ready marker of a stale perch goes, and only in repair.
      EXPECT_EQ(platform::exists(perch.dir() / "ready"), c.ready && !(c.stale && repair)) << label;
      EXPECT_EQ(platform::exists(perch.dir() / "info.json"), !info.empty()) << label;
    }
  }
}

// The first repair removes the marker, so the second run skips the perch before asking about its
// owner and finds 0 active, 0 stale. The perch directory itself must survive.
TEST_F(PerchCheckTest, RepairedPerchIsNeitherActiveNorStaleNextTime) {
  const auto perch =
      PerchBuilder(home_.owlery(), "gone").ready().info(info_json_text(dead_, "listener")).dir();
  EXPECT_EQ(check_perches(true), (std::vector{warn("perch:gone", "stale -- removed ready file")}));
  EXPECT_EQ(check_perches(true), (std::vector{no_stale_perches(0)}));
  EXPECT_TRUE(platform::is_directory(perch));
}

TEST_F(PerchCheckTest, StaleRowsInListingOrderAndNoSummary) {
  PerchBuilder(home_.owlery(), "active-1").ready().info(info_json_text(live_, "listener"));
  PerchBuilder(home_.owlery(), "stale-1").ready().info(info_json_text(dead_, "listener"));
  PerchBuilder(home_.owlery(), "stale-2").ready();
  PerchBuilder(home_.owlery(), "active-2").ready().info(info_json_text(dead_, "listener", live_));
  const auto rows = check_perches(false);
  // Two stale perches out of four give exactly two rows: the active ones add none, and a summary
  // would make it three.
  ASSERT_EQ(rows.size(), 2u);
  std::vector<CheckRow> sorted = rows;
  // The order in which a directory is listed is up to the file system, so the rows are sorted by
  // name before they are compared.
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(sorted, (std::vector{warn("perch:stale-1", "stale (pid + parent_pid dead)"),
                                 warn("perch:stale-2", "stale (pid + parent_pid dead)")}));
}

TEST_F(PerchCheckTest, CountsActivePerchesOnly) {
  PerchBuilder(home_.owlery(), "a").ready().info(info_json_text(live_, "listener"));
  PerchBuilder(home_.owlery(), "b").ready().info(info_json_text(dead_, "listener", live_));
  // A perch without the marker and plain files beside the perches must not raise the count: only
  // "a", by its own pid, and "b", by its parent, make up the 2.
  home_.make_perch("no-ready");
  testing::write_text(home_.owlery() / "plain-file", "");
  testing::write_text(home_.owlery() / ".registry", "");
  testing::write_text(home_.owlery() / ".session-cache", "");
  EXPECT_EQ(check_perches(false), (std::vector{no_stale_perches(2)}));
}

// The check asks only whether something named "ready" exists, so a directory will do. With no
// info.json there is no owner, and the perch is stale.
TEST_F(PerchCheckTest, ReadyDirectoryCountsAsTheMarker) {
  const auto perch = home_.make_perch("dir-ready");
  (void)platform::create_directories(perch / "ready");
  EXPECT_EQ(check_perches(false),
            (std::vector{warn("perch:dir-ready", "stale (pid + parent_pid dead)")}));
}

TEST_F(PerchCheckTest, ReadyThatCannotBeRemovedIsNotReportedRemoved) {
  // A non-empty directory under the marker's name: file removal refuses it.
  const auto perch = home_.make_perch("stuck");
  testing::write_text(perch / "ready" / "keep", "x");
  EXPECT_EQ(check_perches(true), (std::vector{warn("perch:stuck", "stale -- removal failed")}));
  EXPECT_TRUE(platform::exists(perch / "ready" / "keep"));
}

TEST_F(PerchCheckTest, LinkToAPerchDirectoryIsAPerch) {
  const auto target = home_.root() / "elsewhere";
  // The marker lies in the target and is reached through the link, yet the row must carry the
  // link's name, "linked", not "elsewhere".
  testing::write_text(target / "ready", "");
  (void)platform::create_directories(home_.owlery());
  if (!kiv::testing::make_directory_link(target, home_.owlery() / "linked"))
    GTEST_SKIP() << "this system cannot make links here (Wine cannot)";
  EXPECT_EQ(check_perches(false),
            (std::vector{warn("perch:linked", "stale (pid + parent_pid dead)")}));
}

TEST_F(PerchCheckTest, OwleryThatCannotBeListed) {
  // A file where the owlery should be cannot be listed (and is not replaced).
  testing::write_text(home_.owlery(), "not a directory");
  EXPECT_EQ(check_perches(false),
            (std::vector{warn("stale perches", "could not read owlery directory")}));
  // The spool check meets the same listing failure but returns no row at all, not even its "within
  // limits" summary.
  EXPECT_EQ(check_spools(), std::vector<CheckRow>{});
}

}  // namespace
}  // namespace kiv
