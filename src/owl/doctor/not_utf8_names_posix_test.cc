// The doctor's checks over names that are not UTF-8, which only POSIX file
// systems can hold: each file is reached through its own native name, and the
// rows show the name's lossy text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/file_system.h"
#include "owl/doctor/doctor.h"
#include "owl/doctor/doctor_test_support.h"

namespace kiv {
namespace {

using namespace doctor_test;

class NotUtf8NameTest : public PidsTest {};

TEST_F(NotUtf8NameTest, WrapperPidFileIsReadThroughItsOwnName) {
  const std::filesystem::path name(std::string(".psyche-wrapper-\xfe.pid"));
  testing::write_text(home_.status() / name, dead_);
  // A sibling under the lossy spelling of the name must stay untouched.
  const auto lossy = home_.status() / ".psyche-wrapper-\xef\xbf\xbd.pid";
  testing::write_text(lossy, live_);
  auto rows = check_wrappers(true);
  EXPECT_EQ(rows, (std::vector{warn("pid:.psyche-wrapper-\xef\xbf\xbd.pid",
                                    "dead pid " + dead_ + " -- removed")}));
  EXPECT_FALSE(platform::exists(home_.status() / name));
  EXPECT_EQ(testing::read_text(lossy), live_);
}

TEST_F(NotUtf8NameTest, StalePerchIsShownWithReplacementCharacters) {
  const std::filesystem::path name(std::string("owl-\xff-x"));
  PerchBuilder(home_.owlery(), name.string()).ready();
  EXPECT_EQ(check_perches(true),
            (std::vector{warn("perch:owl-\xef\xbf\xbd-x", "stale -- removed ready file")}));
  EXPECT_FALSE(platform::exists(home_.owlery() / name / "ready"));
}

TEST_F(NotUtf8NameTest, SpoolIsMeasuredThroughItsOwnName) {
  const std::filesystem::path name(std::string("owl-\xff"));
  PerchBuilder(home_.owlery(), name.string()).messages(101, 0);
  EXPECT_EQ(
      check_spools(),
      (std::vector{warn("spool:owl-\xef\xbf\xbd", "101 messages, 0KB -- consider draining")}));
  // No sibling perch under the lossy spelling appeared.
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(home_.owlery())) {
    entries.push_back(entry.path().filename());
  }
  EXPECT_EQ(entries, std::vector<std::filesystem::path>{name});
}

}  // namespace
}  // namespace kiv
