// Tests of the doctor's wrapper pid file check: which files count, how their
// numbers are read, and what the repair removes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/file_system.h"
#include "owl/doctor/doctor.h"
#include "owl/doctor/doctor_test_support.h"
#include "support/child_process.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using namespace doctor_test;

// Writes files into the status directory and compares the rows of check_wrappers, then looks at
// which files remain. A file counts when its name has the exact prefix and suffix and its content
// is one readable pid. Counted files with a running process appear only as a number in the
// summary, while a dead one gives a warning and, with repair, is removed. Files that do not count
// must be left in place, and a dead row takes the place of the summary.
class WrapperCheckTest : public PidsTest {
 protected:
  std::filesystem::path pid_file(const std::string& name) const { return home_.status() / name; }
};

TEST_F(WrapperCheckTest, EmptyStatusDirectory) {
  EXPECT_EQ(check_wrappers(false), (std::vector{all_pid_files_alive(0)}));
  EXPECT_TRUE(platform::is_directory(home_.status()));
}

TEST_F(WrapperCheckTest, TwoLivePidFiles) {
  auto other = testing::ChildProcess::start_sleeper();
  // One file ends in a line break and the other does not; both must be read. Repair is on to show
  // that it spares files of running processes.
  testing::write_text(pid_file(".psyche-wrapper-a.pid"), live_ + "\n");
  testing::write_text(pid_file(".psyche-wrapper-b.pid"), std::to_string(other.pid()));
  EXPECT_EQ(check_wrappers(true), (std::vector{all_pid_files_alive(2)}));
  EXPECT_TRUE(platform::exists(pid_file(".psyche-wrapper-a.pid")));
}

TEST_F(WrapperCheckTest, DeadPidWithAndWithoutRepair) {
  const auto file = pid_file(".psyche-wrapper-7.pid");
  testing::write_text(file, dead_ + "\n");
  // The order matters: the look without repair must leave the file for the repair to find, and the
  // last call shows that a removed file is no longer counted.
  EXPECT_EQ(check_wrappers(false),
            (std::vector{warn("pid:.psyche-wrapper-7.pid", "dead pid " + dead_)}));
  EXPECT_TRUE(platform::exists(file));
  EXPECT_EQ(check_wrappers(true),
            (std::vector{warn("pid:.psyche-wrapper-7.pid", "dead pid " + dead_ + " -- removed")}));
  EXPECT_FALSE(platform::exists(file));
  EXPECT_EQ(check_wrappers(true), (std::vector{all_pid_files_alive(0)}));
}

// The live file is not mentioned, because the count of living pids belongs to the summary, which a
// dead row displaces.
TEST_F(WrapperCheckTest, DeadAndLiveShowOnlyTheDeadRow) {
  testing::write_text(pid_file(".psyche-wrapper-live.pid"), live_);
  testing::write_text(pid_file(".psyche-wrapper-dead.pid"), dead_);
  EXPECT_EQ(check_wrappers(false),
            (std::vector{warn("pid:.psyche-wrapper-dead.pid", "dead pid " + dead_)}));
}

// One file in the status directory, and whether the check reads it.
struct FileCase {
  const char* label;
  std::string name;
  // The pids are known only at run time, while this table is built before any test runs, so fill()
  // puts them in later.
  std::string content;  // "$DEAD" stands for a dead pid, "$LIVE" for a live one
  bool directory;       // a directory of that name instead of a file
  enum class Counted { No, Alive, Dead } counted;
  std::string shown_pid;  // the number in a dead row, "$DEAD" for the dead pid
};

// Replaces each mark wherever it occurs; for a dead pid of 123, "+000$DEAD" becomes "+000123".
// Each search starts again from the front and ends because the pids put in contain no mark.
std::string fill(std::string text, const std::string& live, const std::string& dead) {
  for (auto [key, value] : {std::pair{"$DEAD", dead}, std::pair{"$LIVE", live}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
      // Both marks are 5 characters long, so one length fits either; a mark of another length
      // would need its own.
      text.replace(at, 5, value);
    }
  }
  return text;
}

// A leading plus, zeros and surrounding white space, Unicode spaces included, are accepted, and
// the row shows the bare number. A minus sign, a second number, an invalid UTF-8 byte or
// 4294967296, which is 2^32 and too large for 32 bits, makes the file not count. Names are matched
// by case and from end to end, though the part between prefix and suffix may be empty.
const FileCase kFileCases[] = {
    {"plain_dead", ".psyche-wrapper-x.pid", "$DEAD", false, FileCase::Counted::Dead, "$DEAD"},
    {"plain_live", ".psyche-wrapper-x.pid", "$LIVE", false, FileCase::Counted::Alive, ""},
    {"plus_and_zeros", ".psyche-wrapper-x.pid", "+000$DEAD", false, FileCase::Counted::Dead,
     "$DEAD"},
    {"white_space_around", ".psyche-wrapper-x.pid", " \t$DEAD\r\n\n", false,
     FileCase::Counted::Dead, "$DEAD"},
    {"unicode_space_around", ".psyche-wrapper-x.pid", "\u3000$DEAD\u00a0", false,
     FileCase::Counted::Dead, "$DEAD"},
    {"shortest_name", ".psyche-wrapper-.pid", "$DEAD", false, FileCase::Counted::Dead, "$DEAD"},
    {"negative", ".psyche-wrapper-x.pid", "-$DEAD", false, FileCase::Counted::No, ""},
    {"letters", ".psyche-wrapper-x.pid", "abc", false, FileCase::Counted::No, ""},
    {"empty", ".psyche-wrapper-x.pid", "", false, FileCase::Counted::No, ""},
    {"too_large", ".psyche-wrapper-x.pid", "4294967296", false, FileCase::Counted::No, ""},
    {"plus_alone", ".psyche-wrapper-x.pid", "+", false, FileCase::Counted::No, ""},
    {"two_numbers", ".psyche-wrapper-x.pid", "$DEAD $LIVE", false, FileCase::Counted::No, ""},
    {"not_utf8", ".psyche-wrapper-x.pid", "$DEAD\xff", false, FileCase::Counted::No, ""},
    {"upper_case_suffix", ".psyche-wrapper-x.PID", "$DEAD", false, FileCase::Counted::No, ""},
    {"upper_case_prefix", ".Psyche-wrapper-x.pid", "$DEAD", false, FileCase::Counted::No, ""},
    {"missing_prefix_dot", "psyche-wrapper-x.pid", "$DEAD", false, FileCase::Counted::No, ""},
    {"something_before_prefix", "x.psyche-wrapper-x.pid", "$DEAD", false, FileCase::Counted::No,
     ""},
    {"something_after_suffix", ".psyche-wrapper-x.pid.bak", "$DEAD", false, FileCase::Counted::No,
     ""},
    {"prefix_without_its_dash", ".psyche-wrapper.pid", "$DEAD", false, FileCase::Counted::No, ""},
    {"directory_with_the_name", ".psyche-wrapper-x.pid", "", true, FileCase::Counted::No, ""},
};

TEST_F(WrapperCheckTest, EachFileForm) {
  for (const bool repair : {false, true}) {
    for (const auto& c : kFileCases) {
      // Many cases share one file name, so a common home would let one case's file be overwritten
      // by or counted in the next.
      testing::TempHome& home = fresh_home();
      const auto file = home.status() / c.name;
      if (c.directory) {
        (void)platform::create_directories(file);
      } else {
        testing::write_text(file, fill(c.content, live_, dead_));
      }
      std::vector<CheckRow> expected;
      switch (c.counted) {
        case FileCase::Counted::No:
          // A file that does not count gives no row of its own; it shows only in the summary
          // staying at 0.
          expected = {all_pid_files_alive(0)};
          break;
        case FileCase::Counted::Alive:
          expected = {all_pid_files_alive(1)};
          break;
        case FileCase::Counted::Dead:
          // The row uses shown_pid rather than the content, since the two differ when the number
          // has a sign, zeros or spaces around it.
          expected = {warn("pid:" + c.name, "dead pid " + fill(c.shown_pid, live_, dead_) +
                                                (repair ? " -- removed" : ""))};
          break;
      }
      const std::string label = std::string(c.label) + (repair ? " with repair" : "");
      EXPECT_EQ(check_wrappers(repair), expected) << label;
      // Only a dead pid file under repair may vanish. The check for existence also holds for the
      // directory case, which must survive both rounds.
      EXPECT_EQ(platform::exists(file), !(repair && c.counted == FileCase::Counted::Dead)) << label;
    }
  }
}

// With a plain file in the directory's place there is nothing to list, and the result is empty
// rather than a summary of 0 living pids.
TEST_F(WrapperCheckTest, StatusDirectoryThatCannotBeListedGivesNoRow) {
  testing::write_text(home_.status(), "not a directory");
  EXPECT_EQ(check_wrappers(false), std::vector<CheckRow>{});
}

}  // namespace
}  // namespace kiv
