// Tests of environment reading on POSIX: present, absent, not UTF-8, and the
// per-user data directory.
#include "common/platform/environment.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace kiv::platform {
namespace {

using kiv::testing::ScopedEnv;
using State = EnvValue::State;

constexpr const char* kVariable = "KIV_ENV_TEST_VARIABLE";

struct ReadCase {
  const char* name;
  std::optional<std::string> raw;
  State state;
  std::string value;
};

TEST(EnvironmentTest, ReadsEachState) {
  const ReadCase cases[] = {
      {"absent", std::nullopt, State::Absent, ""},
      {"empty", "", State::Present, ""},
      {"ascii", "/tmp/kiv", State::Present, "/tmp/kiv"},
      {"utf8", "/tmp/caf\xC3\xA9", State::Present, "/tmp/caf\xC3\xA9"},
      {"invalid_byte", "/tmp/\xFFx", State::NotUnicode, "/tmp/\xEF\xBF\xBDx"},
      {"truncated_sequence", "ab\xE2\x82", State::NotUnicode, "ab\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(kVariable, c.raw);
    const EnvValue read = read_env(kVariable);
    EXPECT_EQ(read.state, c.state);
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(read.present(), c.state == State::Present);
  }
}

TEST(EnvironmentTest, SetAndUnsetAreSeenAtOnce) {
  ScopedEnv env(kVariable, std::nullopt);
  ASSERT_TRUE(set_env(kVariable, "one"));
  EXPECT_EQ(read_env(kVariable).value, "one");
  ASSERT_TRUE(set_env(kVariable, ""));
  EXPECT_TRUE(read_env(kVariable).present());
  ASSERT_TRUE(unset_env(kVariable));
  EXPECT_EQ(read_env(kVariable).state, State::Absent);
  EXPECT_FALSE(set_env(kVariable, std::string_view("a\0b", 3)));
}

struct DataDirCase {
  const char* name;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> expected;
};

TEST(EnvironmentTest, UserDataDirFollowsTheBaseDirectoryRules) {
  const DataDirCase cases[] = {
      {"xdg_absolute", "/x/data", "/h", "/x/data"},
      {"xdg_relative_ignored", "rel/data", "/h", "/h/.local/share"},
      {"xdg_empty_ignored", "", "/h", "/h/.local/share"},
      {"xdg_not_utf8_ignored", "/x/\xFF", "/h", "/h/.local/share"},
      {"home_only", std::nullopt, "/h", "/h/.local/share"},
      {"home_empty", std::nullopt, "", std::nullopt},
      {"home_not_utf8", std::nullopt, "/h\xFF", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"xdg_without_home", "/x/data", std::nullopt, "/x/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv home("HOME", c.home);
    const auto dir = user_data_dir();
    ASSERT_EQ(dir.has_value(), c.expected.has_value());
    if (dir) {
      EXPECT_EQ(*dir, std::filesystem::path(*c.expected));
    }
  }
}

// Where no variable names a home, a person on this system is told of this
// system's variables and what to set, not of Windows' alone.
TEST(EnvironmentTest, NoHomeReasonSpeaksOfThisSystem) {
  const std::string reason(no_home_reason());
  ASSERT_FALSE(reason.empty());
  EXPECT_EQ(reason.back(), '\n');
  for (const char* words : {"HOME is not set", "KIV_HOME", "XDG_DATA_HOME", "Set HOME"}) {
    EXPECT_NE(reason.find(words), std::string::npos) << words << ": " << reason;
  }
  for (const char* words : {"Windows", "LOCALAPPDATA", "USERPROFILE"}) {
    EXPECT_EQ(reason.find(words), std::string::npos) << words << ": " << reason;
  }
}

}  // namespace
}  // namespace kiv::platform
