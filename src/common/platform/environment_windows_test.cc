// Tests of the environment on Windows: values are read as UTF-16, converted
// to UTF-8, and a value with an unpaired surrogate is not Unicode.
#include <gtest/gtest.h>

#include <string>

#include "common/platform/environment.h"
#include "common/platform/win32.h"
#include "support/temp_home.h"

namespace kiv::platform {
namespace {

using kiv::testing::ScopedEnv;

constexpr const char* kName = "KIV_TEST_WINDOWS_VARIABLE";

TEST(EnvironmentWindowsTest, WideValuesTable) {
  struct Case {
    const char* name;
    std::wstring wide;
    EnvValue::State state;
    std::string text;
  };
  const Case cases[] = {
      {"ascii", L"plain", EnvValue::State::Present, "plain"},
      {"empty", L"", EnvValue::State::Present, ""},
      {"accented", L"h\u00e9ron", EnvValue::State::Present, "h\xC3\xA9ron"},
      {"pair", L"owl \U0001F989", EnvValue::State::Present, "owl \xF0\x9F\xA6\x89"},
      {"lone_high", std::wstring(L"a") + L'\xD800' + L"b", EnvValue::State::NotUnicode,
       "a\xEF\xBF\xBD"
       "b"},
      {"lone_low_at_end", std::wstring(L"a") + L'\xDC00', EnvValue::State::NotUnicode,
       "a\xEF\xBF\xBD"},
      {"swapped_pair", std::wstring(L"") + L'\xDC00' + L'\xD800', EnvValue::State::NotUnicode,
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"long", std::wstring(5000, L'x'), EnvValue::State::Present, std::string(5000, 'x')},
  };
  ScopedEnv restore(kName, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(::SetEnvironmentVariableW(win::widen(kName).c_str(), c.wide.c_str()), 0);
    const EnvValue value = read_env(kName);
    EXPECT_EQ(value.state, c.state);
    EXPECT_EQ(value.value, c.text);
  }
}

TEST(EnvironmentWindowsTest, SetValuesArriveAsUtf16) {
  ScopedEnv restore(kName, std::nullopt);
  ASSERT_TRUE(set_env(kName, "h\xC3\xA9ron \xF0\x9F\xA6\x89"));
  wchar_t buffer[64] = {};
  ASSERT_GT(::GetEnvironmentVariableW(win::widen(kName).c_str(), buffer, 64), 0u);
  EXPECT_EQ(std::wstring(buffer), L"h\u00e9ron \U0001F989");
  ASSERT_TRUE(unset_env(kName));
  EXPECT_EQ(read_env(kName).state, EnvValue::State::Absent);
}

TEST(EnvironmentWindowsTest, NoPosixDataDirectory) {
  ScopedEnv xdg("XDG_DATA_HOME", "C:\\xdg");
  ScopedEnv home("HOME", "C:\\home");
  EXPECT_FALSE(user_data_dir().has_value());
}

}  // namespace
}  // namespace kiv::platform
