// Tests of the home chain on Windows: KIV_HOME, then LOCALAPPDATA\kiv, then
// USERPROFILE\AppData\Local\kiv, and no further fallback.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/fatal.h"
#include "common/owlery/layout.h"
#include "common/platform/file_names.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ScopedEnv;

// A variable's value in a row: absent, text (with "{root}" for the scratch
// directory), or text followed by an unpaired surrogate.
struct Var {
  enum Kind { Absent, Text, NotUnicode } kind = Absent;
  std::string text;
};
const Var kAbsent{};
Var text(std::string value) { return Var{Var::Text, std::move(value)}; }
Var not_unicode(std::string value) { return Var{Var::NotUnicode, std::move(value)}; }

struct HomeCase {
  const char* name;
  Var kiv_home, local_app_data, user_profile;
  std::string expected;  // the home, or the exact fatal text when `fatal`
  bool fatal = false;
};

const char kNoVariables[] = "LOCALAPPDATA or USERPROFILE must be set on Windows: ";

const HomeCase kCases[] = {
    {"kiv_home_wins", text("{root}/mine"), text("{root}/local"), text("{root}/profile"),
     "{root}/mine"},
    {"kiv_home_empty_is_absent", text(""), text("{root}/local"), kAbsent, "{root}/local/kiv"},
    {"kiv_home_not_unicode_is_absent", not_unicode("{root}/x"), text("{root}/local"), kAbsent,
     "{root}/local/kiv"},
    {"local_app_data", kAbsent, text("{root}/local"), text("{root}/profile"), "{root}/local/kiv"},
    {"local_app_data_non_ascii", kAbsent, text("{root}/h\xC3\xA9ron \xF0\x9F\xA6\x89"), kAbsent,
     "{root}/h\xC3\xA9ron \xF0\x9F\xA6\x89/kiv"},
    {"local_app_data_empty_then_profile", kAbsent, text(""), text("{root}/profile"),
     "{root}/profile/AppData/Local/kiv"},
    {"local_app_data_not_unicode_then_profile", kAbsent, not_unicode("{root}/l"),
     text("{root}/profile"), "{root}/profile/AppData/Local/kiv"},
    {"profile_not_unicode_is_fatal", kAbsent, kAbsent, not_unicode("{root}/p"),
     std::string(kNoVariables) + "NotUnicode({root}/p\xEF\xBF\xBD)", true},
    // The POSIX fallbacks (XDG_DATA_HOME, HOME) do not exist here; the test
    // sets them, and they must not be used.
    {"nothing_is_fatal", kAbsent, kAbsent, kAbsent, std::string(kNoVariables) + "NotPresent", true},
};

std::string expand(std::string value, const std::string& root) {
  const std::string marker = "{root}";
  for (auto at = value.find(marker); at != std::string::npos; at = value.find(marker)) {
    value.replace(at, marker.size(), root);
  }
  return value;
}

// Sets the variable as the row says, and restores it afterwards.
class RowVariable {
 public:
  RowVariable(const char* name, const Var& var, const std::string& root)
      : restore_(name,
                 var.kind == Var::Text ? std::optional(expand(var.text, root)) : std::nullopt) {
    if (var.kind == Var::NotUnicode)
      kiv::testing::set_env_not_unicode(name, expand(var.text, root));
  }

 private:
  ScopedEnv restore_;
};

class HomeChainWindowsTest : public kiv::testing::HomeTest {};

TEST_F(HomeChainWindowsTest, VariableTable) {
  ScopedEnv xdg("XDG_DATA_HOME", platform::display_path(home_.root() / "xdg"));
  ScopedEnv unix_home("HOME", platform::display_path(home_.root() / "unix"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const kiv::testing::TempDir scratch("kiv-home-case");
    const std::string root = platform::display_path(scratch.path());
    RowVariable kiv_home("KIV_HOME", c.kiv_home, root);
    RowVariable local("LOCALAPPDATA", c.local_app_data, root);
    RowVariable profile("USERPROFILE", c.user_profile, root);
    const std::string expected = expand(c.expected, root);
    if (c.fatal) {
      try {
        const auto home = home_dir();
        ADD_FAILURE() << "expected a fatal error, got " << platform::display_path(home);
      } catch (const FatalError& error) {
        EXPECT_EQ(std::string(error.what()), expected);
      }
    } else {
      const auto home = home_dir();
      EXPECT_EQ(home, platform::path_from_utf8(expected));
      EXPECT_TRUE(fs::is_directory(home));
    }
  }
  EXPECT_FALSE(fs::exists(home_.root() / "xdg"));
  EXPECT_FALSE(fs::exists(home_.root() / "unix"));
}

}  // namespace
}  // namespace kiv
