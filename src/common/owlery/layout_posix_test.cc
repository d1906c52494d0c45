// Tests of the home chain on POSIX: the Windows variables first, then
// XDG_DATA_HOME and HOME; values are bytes that may not be UTF-8.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/fatal.h"
#include "common/owlery/layout.h"
#include "common/platform/file_names.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::HomeTest;
using kiv::testing::ScopedEnv;
using kiv::testing::write_text;

// One row of the home chain. Values hold "{root}" for the test's scratch
// directory; nullopt means the variable is absent. `expected` is the home
// (with "{root}") or, when `fatal` is set, the exact fatal text.
struct HomeCase {
  const char* name;
  // An empty string and nullopt are different inputs: the first sets the variable to nothing, the
  // second leaves it unset.
  std::optional<std::string> kiv_home;
  std::optional<std::string> local_app_data;
  std::optional<std::string> user_profile;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  // Compared exactly in both uses, so a fatal row must spell out the message, the separator and
  // the cause.
  std::string expected;
  // Defaults to false, so rows that expect a home leave it out.
  bool fatal = false;
};

// The fixed part of the message from derived_home, with its ": " separator; rows append the cause.
// The wording names Windows on POSIX too.
const char kNoVariables[] = "LOCALAPPDATA or USERPROFILE must be set on Windows: ";

// An unusable KIV_HOME or LOCALAPPDATA is passed over, but a USERPROFILE that is not UTF-8 is
// fatal, even with XDG_DATA_HOME and HOME set, because derived_home switches on its state before
// trying the platform's directory. The message shows the bad byte FF as the replacement character,
// bytes EF BF BD. KIV_HOME is used unchanged, while the other variables get "kiv" appended. An
// existing file is returned as the home, since ensure_directory stops at anything that exists; a
// path below a file fails.
const HomeCase kHomeCases[] = {
    {"kiv_home_existing", "{root}/home", "{root}/local", "{root}/profile", "{root}/xdg",
     "{root}/unix", "{root}/home"},
    {"kiv_home_missing_deep", "{root}/a/b/c", std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, "{root}/a/b/c"},
    {"kiv_home_wins_without_kiv_appended", "{root}/mine", "{root}/local", std::nullopt,
     std::nullopt, std::nullopt, "{root}/mine"},
    {"kiv_home_with_trailing_separator", "{root}/t/", std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, "{root}/t/"},
    {"kiv_home_empty_is_absent", "", "{root}/local", std::nullopt, std::nullopt, std::nullopt,
     "{root}/local/kiv"},
    {"kiv_home_not_utf8_is_absent", "{root}/\xFF", "{root}/local", std::nullopt, std::nullopt,
     std::nullopt, "{root}/local/kiv"},
    {"local_app_data", std::nullopt, "{root}/local", "{root}/profile", std::nullopt, std::nullopt,
     "{root}/local/kiv"},
    {"local_app_data_empty_then_profile", std::nullopt, "", "{root}/profile", std::nullopt,
     std::nullopt, "{root}/profile/AppData/Local/kiv"},
    {"local_app_data_not_utf8_then_profile", std::nullopt, "{root}/\xC3", "{root}/profile",
     std::nullopt, std::nullopt, "{root}/profile/AppData/Local/kiv"},
    {"profile_beats_unix_variables", std::nullopt, std::nullopt, "{root}/profile", "{root}/xdg",
     "{root}/unix", "{root}/profile/AppData/Local/kiv"},
    {"profile_not_utf8_is_fatal", std::nullopt, std::nullopt, "{root}/p\xFF", "{root}/xdg",
     "{root}/unix", std::string(kNoVariables) + "NotUnicode({root}/p\xEF\xBF\xBD)", true},
    {"xdg_data_home", std::nullopt, std::nullopt, std::nullopt, "{root}/xdg", "{root}/unix",
     "{root}/xdg/kiv"},
    {"xdg_relative_then_home", std::nullopt, std::nullopt, std::nullopt, "relative/xdg",
     "{root}/unix", "{root}/unix/.local/share/kiv"},
    {"xdg_empty_then_home", std::nullopt, std::nullopt, std::nullopt, "", "{root}/unix",
     "{root}/unix/.local/share/kiv"},
    {"home_only", std::nullopt, "", std::nullopt, std::nullopt, "{root}/unix",
     "{root}/unix/.local/share/kiv"},
    {"home_empty_is_fatal", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "",
     std::string(kNoVariables) + "NotPresent", true},
    {"home_not_utf8_is_fatal", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     "{root}/\xFF", std::string(kNoVariables) + "NotPresent", true},
    {"nothing_is_fatal", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     std::string(kNoVariables) + "NotPresent", true},
    {"kiv_home_below_a_file", "{root}/file/home", std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, "Failed to create KIV_HOME directory: Not a directory", true},
    {"local_app_data_below_a_file", std::nullopt, "{root}/file", std::nullopt, std::nullopt,
     std::nullopt, "Failed to create kiv home directory: Not a directory", true},
    {"profile_below_a_file", std::nullopt, std::nullopt, "{root}/file", std::nullopt, std::nullopt,
     "Failed to create kiv home directory: Not a directory", true},
    {"kiv_home_is_a_file", "{root}/file", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     "{root}/file"},
};

std::string expand(std::string text, const fs::path& root) {
  const std::string marker = "{root}";
  // Each search starts again at the beginning, so the loop ends only because the root's own path
  // does not contain the marker. With root /tmp/x, "{root}/a" becomes "/tmp/x/a".
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), platform::display_path(root));
  }
  return text;
}

std::optional<std::string> expand(const std::optional<std::string>& text, const fs::path& root) {
  // Absence has to pass through unchanged; an empty string in its place would set the variable and
  // test a different case.
  if (!text) return std::nullopt;
  return expand(*text, root);
}

// Each row makes its own root below instead of using the fixture's home, because the rows need
// different starting directories.
class HomeChainPosixTest : public HomeTest {};

TEST_F(HomeChainPosixTest, VariableTable) {
  for (const auto& c : kHomeCases) {
    SCOPED_TRACE(c.name);
    // A new root for each row, so a home created by one row cannot already exist for the next.
    const fs::path root = kiv::testing::make_temp_dir("kiv-home-case");
    // Only "home" is made in advance. The other directories that rows name are missing, so
    // home_dir has to create them with their parents.
    fs::create_directory(root / "home");
    write_text(root / "file", "not a directory");
    {
      // All five variables are set or cleared for each row, so that none from the surrounding
      // environment can decide the result. The guards go out of scope at the end of this block,
      // before the root is removed.
      ScopedEnv kiv_home("KIV_HOME", expand(c.kiv_home, root));
      ScopedEnv local("LOCALAPPDATA", expand(c.local_app_data, root));
      ScopedEnv profile("USERPROFILE", expand(c.user_profile, root));
      ScopedEnv xdg("XDG_DATA_HOME", expand(c.xdg_data_home, root));
      ScopedEnv home("HOME", expand(c.home, root));
      const std::string expected = expand(c.expected, root);
      if (c.fatal) {
        try {
          const auto home_path = home_dir();
          // Reached only when home_dir returns, which is itself the failure in a fatal row.
          ADD_FAILURE() << "expected a fatal error, got " << home_path;
        } catch (const FatalError& error) {
          EXPECT_EQ(std::string(error.what()), expected);
        }
      } else {
        const auto home_path = home_dir();
        // Path equality goes by elements, and a trailing separator adds an empty last one, so
        // "{root}/t/" must come back with its separator kept.
        EXPECT_EQ(home_path, fs::path(expected));
        EXPECT_TRUE(fs::exists(home_path));
        // Nothing but the home itself is created by home_dir.
        if (fs::is_directory(home_path)) {
          // Skipped for kiv_home_is_a_file, whose home is a file with text in it and so would not
          // count as empty.
          EXPECT_TRUE(fs::is_empty(home_path));
        }
      }
    }
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace kiv
