// Tests of the home chain, the owlery and status directories, and the rule
// for which owl ids name a perch.
#include "common/owlery/layout.h"

#include <gtest/gtest.h>

#include <iterator>
#include <thread>

#include "common/fatal.h"
#include "common/platform/file_names.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::HomeTest;
using kiv::testing::ScopedEnv;
using kiv::testing::write_text;

struct IdCase {
  const char* name;
  std::string id;
  bool valid;
};

const IdCase kIdCases[] = {
    {"plain", "bob", true},
    {"with_dash", "test-empty-body-perch", true},
    {"with_dots_inside", "a.b..c", true},
    {"three_dots", "...", true},
    {"leading_dot", ".bob", true},
    {"blank", " ", true},
    {"unicode", "h\xC3\xA9ron \xF0\x9F\xA6\x89", true},
    {"upper_case", "BOB", true},
    {"empty", "", false},
    {"dot", ".", false},
    {"dot_dot", "..", false},
    {"forward_slash", "a/b", false},
    {"leading_slash", "/bob", false},
    {"backslash", "a\\b", false},
    {"colon", "c:bob", false},
    {"trailing_colon", "bob:", false},
    {"nul", std::string("bo\0b", 4), false},
};

TEST(OwlIdTest, ValidityTable) {
  for (const auto& c : kIdCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_owl_id(c.id), c.valid);
    EXPECT_EQ(is_valid_perch_name(platform::path_from_utf8(c.id)), c.valid);
    const auto perch = perch_path_in("/owlery", c.id);
    ASSERT_EQ(perch.has_value(), c.valid);
    if (perch) {
      EXPECT_EQ(perch->parent_path(), fs::path("/owlery"));
      EXPECT_EQ(platform::lossy_name(perch->filename()), c.id);
    }
  }
}

TEST(OwlIdTest, NativeNameNeedNotBeUtf8) {
  EXPECT_TRUE(is_valid_perch_name(fs::path(std::string("owl\xFF"))));
  EXPECT_FALSE(is_valid_perch_name(fs::path(std::string("owl\xFF:"))));
}

TEST(OwlIdTest, PerchPathInJoinsOneComponent) {
  EXPECT_EQ(perch_path_in("", "bob"), fs::path("bob"));
  EXPECT_EQ(perch_path_in("/o/", "bob"), fs::path("/o/bob"));
}

// One row of the home chain. Values hold "{root}" for the test's scratch
// directory; nullopt means the variable is absent. `expected` is the home
// (with "{root}") or, when `fatal` is set, the exact fatal text.
struct HomeCase {
  const char* name;
  std::optional<std::string> kiv_home;
  std::optional<std::string> local_app_data;
  std::optional<std::string> user_profile;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::string expected;
  bool fatal = false;
};

const char kNoVariables[] = "LOCALAPPDATA or USERPROFILE must be set on Windows: ";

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
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), platform::display_path(root));
  }
  return text;
}

std::optional<std::string> expand(const std::optional<std::string>& text, const fs::path& root) {
  if (!text) return std::nullopt;
  return expand(*text, root);
}

class HomeDirTest : public HomeTest {};

TEST_F(HomeDirTest, VariableTable) {
  for (const auto& c : kHomeCases) {
    SCOPED_TRACE(c.name);
    const fs::path root = kiv::testing::make_temp_dir("kiv-home-case");
    fs::create_directory(root / "home");
    write_text(root / "file", "not a directory");
    {
      ScopedEnv kiv_home("KIV_HOME", expand(c.kiv_home, root));
      ScopedEnv local("LOCALAPPDATA", expand(c.local_app_data, root));
      ScopedEnv profile("USERPROFILE", expand(c.user_profile, root));
      ScopedEnv xdg("XDG_DATA_HOME", expand(c.xdg_data_home, root));
      ScopedEnv home("HOME", expand(c.home, root));
      const std::string expected = expand(c.expected, root);
      if (c.fatal) {
        try {
          const auto home_path = home_dir();
          ADD_FAILURE() << "expected a fatal error, got " << home_path;
        } catch (const FatalError& error) {
          EXPECT_EQ(std::string(error.what()), expected);
        }
      } else {
        const auto home_path = home_dir();
        EXPECT_EQ(home_path, fs::path(expected));
        EXPECT_TRUE(fs::exists(home_path));
        // Nothing but the home itself is created by home_dir.
        if (fs::is_directory(home_path)) {
          EXPECT_TRUE(fs::is_empty(home_path));
        }
      }
    }
    fs::remove_all(root);
  }
}

// Runs `body` with the current directory set to `dir`, then goes back.
template <class Body>
void in_directory(const fs::path& dir, Body body) {
  const auto before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

TEST_F(HomeDirTest, EmptyProfileGivesARelativeHome) {
  ScopedEnv kiv_home("KIV_HOME", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", "");
  ScopedEnv xdg("XDG_DATA_HOME", platform::display_path(home_.root()));
  in_directory(home_.root(), [] {
    EXPECT_EQ(home_dir(), fs::path("AppData/Local/kiv"));
    EXPECT_EQ(owlery_dir(), fs::path("AppData/Local/kiv/owlery"));
  });
  EXPECT_TRUE(fs::is_directory(home_.root() / "AppData" / "Local" / "kiv" / "owlery"));
}

TEST_F(HomeDirTest, ExistingHomeIsUsedAndOwleryCreatedInside) {
  EXPECT_EQ(home_dir(), home_.home());
  EXPECT_TRUE(fs::is_empty(home_.home()));
  EXPECT_EQ(owlery_dir(), home_.owlery());
  EXPECT_TRUE(fs::is_directory(home_.owlery()));
  EXPECT_EQ(status_dir(), home_.status());
  EXPECT_TRUE(fs::is_directory(home_.status()));
  // Again, with both present.
  EXPECT_EQ(owlery_dir(), home_.owlery());
  EXPECT_EQ(status_dir(), home_.status());
}

TEST_F(HomeDirTest, HomeThatIsAFileFailsBelowIt) {
  const auto file = home_.root() / "home_file";
  write_text(file, "x");
  ScopedEnv kiv_home("KIV_HOME", platform::display_path(file));
  EXPECT_EQ(home_dir(), file);
  struct Case {
    const char* name;
    fs::path (*call)();
    std::string message;
  };
  const Case cases[] = {
      {"owlery", owlery_dir, "Failed to create owlery directory: Not a directory"},
      {"status", status_dir, "Failed to create status directory: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "expected a fatal error";
    } catch (const FatalError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_THROW(perch_dir("bob"), FatalError);
}

TEST_F(HomeDirTest, OwleryThatIsAFileIsUsedUnchanged) {
  write_text(home_.owlery(), "x");
  EXPECT_EQ(owlery_dir(), home_.owlery());
  EXPECT_TRUE(fs::is_regular_file(home_.owlery()));
}

TEST_F(HomeDirTest, ConcurrentCallsOnAFreshHomeAgree) {
  const auto fresh = home_.root() / "fresh" / "deep" / "home";
  ScopedEnv kiv_home("KIV_HOME", platform::display_path(fresh));
  fs::path first, second;
  std::thread a([&] { first = owlery_dir(); });
  std::thread b([&] { second = owlery_dir(); });
  a.join();
  b.join();
  EXPECT_EQ(first, fresh / "owlery");
  EXPECT_EQ(second, first);
  EXPECT_TRUE(fs::is_directory(first));
}

TEST_F(HomeDirTest, PerchAndReadyPaths) {
  EXPECT_EQ(perch_dir("test-empty-body-perch"), home_.owlery() / "test-empty-body-perch");
  EXPECT_EQ(ready_path("bob"), home_.owlery() / "bob" / "ready");
  // The owlery is created, the perch never.
  EXPECT_TRUE(fs::is_directory(home_.owlery()));
  EXPECT_FALSE(fs::exists(home_.owlery() / "bob"));
  EXPECT_FALSE(fs::exists(home_.owlery() / "test-empty-body-perch"));
}

TEST_F(HomeDirTest, InvalidIdsGiveNoPathAndTouchNothingInTheOwlery) {
  const auto fresh = home_.root() / "fresh";
  ScopedEnv kiv_home("KIV_HOME", platform::display_path(fresh));
  for (const char* id : {"..", ".", "", "a\\b", "a/b", "a:b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(perch_dir(id), std::nullopt);
    EXPECT_EQ(ready_path(id), std::nullopt);
  }
  // Resolving the owlery creates the home and the owlery, nothing inside.
  EXPECT_TRUE(fs::is_directory(fresh / "owlery"));
  EXPECT_TRUE(fs::is_empty(fresh / "owlery"));
  EXPECT_EQ(std::distance(fs::directory_iterator(fresh), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kiv
