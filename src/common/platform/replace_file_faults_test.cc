// replace_file under a failure or a crash at each of its steps: a reader sees
// the old file or the new one, never a mixture or nothing, and the durable
// order (content synced, renamed, directory synced) holds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/platform/file_system.h"
#include "support/temp_home.h"

namespace kiv::platform {
namespace {

using kiv::testing::TempDir;

constexpr const char* kOld = "{\"pid\": 1, \"state\": \"old\"}\n";
constexpr const char* kNew = "{\"pid\": 2, \"state\": \"new\"}\n";

const char* step_name(ReplaceStep step) {
  constexpr const char* kNames[] = {"create", "write", "sync", "rename", "sync_directory"};
  return kNames[static_cast<int>(step)];
}

// Sets the seam for one scope and removes it after, whatever happens.
class ScopedReplaceHook final {
 public:
  explicit ScopedReplaceHook(std::function<StepFault(ReplaceStep)> hook) {
    set_replace_hook_for_testing(std::move(hook));
  }
  ~ScopedReplaceHook() { set_replace_hook_for_testing({}); }
  ScopedReplaceHook(const ScopedReplaceHook&) = delete;
  ScopedReplaceHook& operator=(const ScopedReplaceHook&) = delete;
};

// Names in `dir` other than `keep`.
std::vector<std::string> others_in(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != keep) names.push_back(name);
  }
  return names;
}

TEST(ReplaceFileSteps, ContentIsSyncedBeforeTheRenameAndTheDirectoryAfter) {
  TempDir dir("replace-steps");
  std::vector<ReplaceStep> seen;
  {
    ScopedReplaceHook hook([&](ReplaceStep step) {
      seen.push_back(step);
      return StepFault::none;
    });
    ASSERT_TRUE(replace_file(dir.path() / "info.json", kNew).has_value());
  }
  const std::vector<ReplaceStep> expected = {ReplaceStep::create, ReplaceStep::write,
                                             ReplaceStep::sync, ReplaceStep::rename,
                                             ReplaceStep::sync_directory};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(read_file(dir.path() / "info.json").value_or(""), kNew);
}

struct StepCase {
  ReplaceStep step;
  StepFault fault;
  bool had_old;  // a file stood at the path before
};

std::string case_name(const ::testing::TestParamInfo<StepCase>& info) {
  return std::string(info.param.fault == StepFault::fail ? "fail_" : "crash_before_") +
         step_name(info.param.step) + (info.param.had_old ? "_over_old" : "_first");
}

class ReplaceFileFault : public ::testing::TestWithParam<StepCase> {};

TEST_P(ReplaceFileFault, ReaderSeesOldOrNewNeverAMixture) {
  const StepCase& c = GetParam();
  TempDir dir("replace-fault");
  const auto path = dir.path() / "info.json";
  if (c.had_old) {
    ASSERT_TRUE(replace_file(path, kOld).has_value());
  }

  Result<void, SysError> result;
  {
    ScopedReplaceHook hook(
        [&](ReplaceStep step) { return step == c.step ? c.fault : StepFault::none; });
    result = replace_file(path, kNew);
  }
  EXPECT_FALSE(result.has_value()) << "a fault in the step is reported";

  // The rename is the one moment the reader's view changes.
  const bool renamed = c.step == ReplaceStep::sync_directory;
  const auto seen = read_file(path);
  if (renamed) {
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, kNew);
  } else if (c.had_old) {
    ASSERT_TRUE(seen.has_value()) << "the old file is never taken away before the new one";
    EXPECT_EQ(*seen, kOld);
  } else {
    EXPECT_TRUE(is_gone(path)) << "no file half written at the path";
  }

  // A failure cleans up after itself; a crash may leave the new file beside
  // the path, under a name no reader looks at.
  const auto left = others_in(dir.path(), "info.json");
  if (c.fault == StepFault::fail) {
    EXPECT_TRUE(left.empty()) << left.front();
  } else {
    for (const auto& name : left) EXPECT_NE(name.find(".new-"), std::string::npos) << name;
  }

  // The next replace after a crash or failure works and leaves one file.
  ASSERT_TRUE(replace_file(path, kOld).has_value());
  EXPECT_EQ(read_file(path).value_or(""), kOld);
}

std::vector<StepCase> all_step_cases() {
  std::vector<StepCase> cases;
  for (ReplaceStep step : {ReplaceStep::create, ReplaceStep::write, ReplaceStep::sync,
                           ReplaceStep::rename, ReplaceStep::sync_directory}) {
    for (StepFault fault : {StepFault::fail, StepFault::crash}) {
      for (bool had_old : {true, false}) cases.push_back({step, fault, had_old});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ReplaceFileFault, ::testing::ValuesIn(all_step_cases()),
                         case_name);

}  // namespace
}  // namespace kiv::platform
