// The process list on every system: a process's parent and name, as the
// walk from a hook to its session's host reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/platform/process.h"
#include "common/platform/program.h"
#include "support/child_process.h"

namespace kiv::platform {
namespace {

TEST(ProcessEntry, TheCallingProcessHasItsProgramsName) {
  const auto self = process_entry(current_process_id());
  ASSERT_TRUE(self) << self.error().text;
  // Linux keeps the first 15 bytes of the name; Windows the whole name with
  // ".exe".
  const auto program = current_executable();
  ASSERT_TRUE(program) << program.error().text;
  const std::string name = program->filename().string();
  ASSERT_GE(self->name.size(), std::min<std::size_t>(name.size(), 15)) << self->name;
  EXPECT_EQ(name.substr(0, self->name.size()), self->name);
  // No parent check here: a process started from outside the system's
  // process list (a Unix parent under Wine) has none. The parent link is
  // held by the next test, through a child of this process.
}

TEST(ProcessEntry, AChildNamesThisProcessAsItsParent) {
  auto child = testing::ChildProcess::start_sleeper();
  const auto entry = process_entry(child.pid());
  ASSERT_TRUE(entry) << entry.error().text;
  EXPECT_EQ(entry->parent_pid, current_process_id());
  EXPECT_FALSE(entry->name.empty());
}

TEST(ProcessEntry, NoEntryForAProcessThatIsGone) {
  EXPECT_FALSE(process_entry(testing::reaped_pid()));
  EXPECT_FALSE(process_entry(0));
}

TEST(CurrentExecutable, IsAnAbsolutePathToAFile) {
  const auto program = current_executable();
  ASSERT_TRUE(program) << program.error().text;
  EXPECT_TRUE(program->is_absolute()) << program->string();
  EXPECT_TRUE(std::filesystem::is_regular_file(*program)) << program->string();
}

}  // namespace
}  // namespace kiv::platform
