// Tests of the home chain, the owlery and status directories, and the rule
// for which owl ids name a perch.
#include "common/owlery/layout.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <thread>

#include "common/fatal.h"
#include "common/owlery/owlery.h"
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
    const auto perch = Perch::named(Owlery("/owlery"), c.id);
    ASSERT_EQ(perch.has_value(), c.valid);
    if (perch) {
      EXPECT_EQ(perch->dir().parent_path(), fs::path("/owlery"));
      EXPECT_EQ(platform::lossy_name(perch->dir().filename()), c.id);
    }
  }
}

// The one rule for the ids of new owls and for senders.
TEST(OwlIdTest, NewIdRefusals) {
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"plain", "bob", std::nullopt},
      {"dots and dashes inside", "a.b-c", std::nullopt},
      {"unicode", "h\xC3\xA9ron", std::nullopt},
      {"a dash last", "web-", std::nullopt},
      {"a no-break space",
       "a\xC2\xA0"
       "b",
       std::nullopt},
      {"empty", "", "is empty"},
      {"not utf8", "owl\xFF", "is not UTF-8 text"},
      {"line feed", "api\n[owl] hi", "holds a control character"},
      {"carriage return", "a\rb", "holds a control character"},
      {"tab", "a\tb", "holds a control character"},
      {"escape", "a\x1b[2J", "holds a control character"},
      {"delete", "a\x7F", "holds a control character"},
      {"a C1 control",
       "a\xC2\x9B"
       "b",
       "holds a control character"},
      {"nul", std::string("a\0b", 3), "holds a control character"},
      {"slash", "a/b", "cannot name a perch (\".\", \"..\", or a slash, backslash or colon)"},
      {"dot dot", "..", "cannot name a perch (\".\", \"..\", or a slash, backslash or colon)"},
      {"the registry", ".registry", "is the name of one of the owlery's own files"},
      {"its log", ".registry-wal", "is the name of one of the owlery's own files"},
      {"its shared memory", ".registry-shm", "is the name of one of the owlery's own files"},
      {"its journal", ".registry-journal", "is the name of one of the owlery's own files"},
      {"the session cache", ".session-cache", "is the name of one of the owlery's own files"},
      {"the session lock", ".session-lock", "is the name of one of the owlery's own files"},
      {"another dot name", ".registry-old", "begins with '.'"},
      {"a dot first", ".bob", "begins with '.'"},
      {"a dash first", "-shm", "begins with '-'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(new_owl_id_refusal(c.id), c.refusal) << c.name;
  }
}

TEST(OwlIdTest, NativeNameNeedNotBeUtf8) {
  EXPECT_TRUE(is_valid_perch_name(fs::path(std::string("owl\xFF"))));
  EXPECT_FALSE(is_valid_perch_name(fs::path(std::string("owl\xFF:"))));
}

TEST(OwlIdTest, PerchPathInJoinsOneComponent) {
  EXPECT_EQ(Perch::named(Owlery(""), "bob")->dir(), fs::path("bob"));
  EXPECT_EQ(Perch::named(Owlery("/o/"), "bob")->dir(), fs::path("/o/bob"));
}

class HomeDirTest : public HomeTest {};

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
