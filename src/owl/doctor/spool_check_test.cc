// Tests of the doctor's spool check: the two limits at and just past their
// bounds, the KB figure, and perches whose spool cannot be measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/file_system.h"
#include "common/spool/spool.h"
#include "owl/doctor/doctor.h"
#include "owl/doctor/doctor_test_support.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using namespace doctor_test;

// Fills perch spools with messages of chosen number and length and compares the rows of
// check_spools. A spool gets a warning when it holds more than 100 messages or more than 512000
// characters in total; either is enough, and the exact limits still pass. When no spool is over, a
// single summary row takes the place of the warnings. A spool that cannot be measured is skipped
// and does not hide the others.
class SpoolCheckTest : public testing::HomeTest {};

// One spool's contents, as groups of (count, length each) messages.
struct Group {
  std::int64_t count;
  std::int64_t length;
};

struct SpoolCase {
  const char* label;
  std::vector<Group> groups;
  const char* fill;
  const char* detail;  // nullptr: within limits
};

// The figure is the total divided by 1024, with exact halves going to the even number: 100 x 5 +
// 12 = 512 is 0.5 and shows 0, 1536 is 1.5 and shows 2, 2560 is 2.5 and shows 2. At the limit, 100
// x 5120 = 512000 passes, while 99 x 5120 + 5121 = 512001 warns and still shows 500.
const SpoolCase kSpoolCases[] = {
    {"empty", {}, "a", nullptr},
    {"at_both_limits", {{100, 5120}}, "a", nullptr},
    {"one_message_past_the_count", {{101, 0}}, "a", "101 messages, 0KB -- consider draining"},
    {"one_character_past_the_length",
     {{99, 5120}, {1, 5121}},
     "a",
     "100 messages, 500KB -- consider draining"},
    {"count_past_half_kb_rounds_to_even_zero",
     {{100, 5}, {1, 12}},
     "a",
     "101 messages, 0KB -- consider draining"},
    {"one_and_a_half_kb_rounds_to_two",
     {{100, 15}, {1, 36}},
     "a",
     "101 messages, 2KB -- consider draining"},
    {"two_and_a_half_kb_rounds_to_two",
     {{100, 25}, {1, 60}},
     "a",
     "101 messages, 2KB -- consider draining"},
    {"six_hundred_thousand", {{3, 200000}}, "a", "3 messages, 586KB -- consider draining"},
    {"half_above_five_hundred_goes_down",
     {{1, 512512}},
     "a",
     "1 messages, 500KB -- consider draining"},
    {"half_above_five_hundred_one_goes_up",
     {{1, 513536}},
     "a",
     "1 messages, 502KB -- consider draining"},
    // LENGTH counts characters: 512000 two-byte characters are within.
    {"characters_not_bytes_within", {{1, 512000}}, "\xc3\xa9", nullptr},
    {"characters_not_bytes_past",
     {{1, 512001}},
     "\xc3\xa9",
     "1 messages, 500KB -- consider draining"},
};

TEST_F(SpoolCheckTest, LimitsAndSizeFigure) {
  for (const auto& c : kSpoolCases) {
    PerchBuilder perch(fresh_home().owlery(), "owl-s");
    // The groups add up in one spool; the "empty" case has none, so its perch gets no messages.
    for (const auto& group : c.groups) perch.messages(group.count, group.length, c.fill);
    const std::vector<CheckRow> expected = {c.detail ? warn("spool:owl-s", c.detail)
                                                     : spools_within_limits()};
    EXPECT_EQ(check_spools(), expected) << c.label;
  }
}

TEST_F(SpoolCheckTest, EveryDirectoryGetsASpoolAndFilesAreLeftAlone) {
  const auto bare = home_.make_perch("bare");
  testing::write_text(home_.owlery() / "plain-file", "");
  EXPECT_EQ(check_spools(), (std::vector{spools_within_limits()}));
  // Measuring a perch that has no spool yet leaves a spool.db behind, so the check is not purely a
  // reader.
  EXPECT_TRUE(platform::exists(bare / "spool.db"));
  EXPECT_FALSE(platform::exists(home_.owlery() / "plain-file" / "spool.db"));
}

TEST_F(SpoolCheckTest, OnlyOverfullSpoolsGetRows) {
  PerchBuilder(home_.owlery(), "full-1").messages(101, 1);
  // Exactly 100 messages is still within the limit, so this perch gives no row, and the warnings
  // of the other two leave no place for a summary.
  PerchBuilder(home_.owlery(), "fine").messages(100, 1);
  PerchBuilder(home_.owlery(), "full-2").messages(1, 600000);
  auto rows = check_spools();
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows, (std::vector{warn("spool:full-1", "101 messages, 0KB -- consider draining"),
                               warn("spool:full-2", "1 messages, 586KB -- consider draining")}));
}

// A directory at spool.db cannot be opened as a database, so the perch is passed over. Alone it
// leaves the list empty, which brings the summary; beside an overfull spool only that spool's
// warning remains.
TEST_F(SpoolCheckTest, SpoolThatIsADirectoryGivesNoRow) {
  const auto perch = home_.make_perch("odd");
  (void)platform::create_directories(perch / "spool.db");
  EXPECT_EQ(check_spools(), (std::vector{spools_within_limits()}));
  PerchBuilder(home_.owlery(), "full").messages(101, 0);
  EXPECT_EQ(check_spools(),
            (std::vector{warn("spool:full", "101 messages, 0KB -- consider draining")}));
}

TEST_F(SpoolCheckTest, LinkToAPerchDirectoryIsMeasured) {
  const auto target = home_.root() / "elsewhere";
  (void)platform::create_directories(target);
  // The messages are written to the target directory itself, before the link exists; the row names
  // the link.
  PerchBuilder(target).messages(101, 0);
  (void)platform::create_directories(home_.owlery());
  if (!kiv::testing::make_directory_link(target, home_.owlery() / "linked"))
    GTEST_SKIP() << "this system cannot make links here (Wine cannot)";
  EXPECT_EQ(check_spools(),
            (std::vector{warn("spool:linked", "101 messages, 0KB -- consider draining")}));
}

}  // namespace
}  // namespace kiv
