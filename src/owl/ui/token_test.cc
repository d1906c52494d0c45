// The page's token file: kept across runs, renewed on request or when what
// is kept is not a token, and compared without regard to where it differs.
#include "owl/ui/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/owlery/names.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::HomeTest;

// Checks ui_token on real files in temporary homes, and same_token on plain strings. The file test
// writes a starting content, calls ui_token, then calls it again without renewal to see that the
// first result was stored and is accepted. This helper states the token's form independently of
// the code under test.
bool is_hex_token(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class UiTokenTest : public HomeTest {};

TEST_F(UiTokenTest, KeptUntilRenewedOrUnusable) {
  struct Case {
    const char* name;
    std::optional<std::string> kept;  // the file's content before; nothing for no file
    bool renew;
    bool same;  // the kept text comes back
  };
  const std::string good(64, 'c');
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, false},
      {"a kept token", good, false, true},
      {"a kept token, renewed", good, true, false},
      {"an empty file", "", false, false},
      {"too short", "abc", false, false},
      {"upper-case digits", std::string(64, 'C'), false, false},
      {"a token and a line feed", good + "\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each case, so that a token written by an earlier one is not found.
    testing::TempHome& home = fresh_home();
    const fs::path file = names::ui_token(home.home());
    if (c.kept) testing::write_text(file, *c.kept);
    auto token = ui_token(home.home(), c.renew);
    ASSERT_TRUE(token) << token.error();
    EXPECT_TRUE(is_hex_token(*token)) << *token;
    // Without a file the token is compared with "", which 64 digits cannot equal, so same is false
    // there.
    EXPECT_EQ(*token == c.kept.value_or(""), c.same);
    // The file holds the digits alone. An added line feed would make the next call reject it.
    EXPECT_EQ(testing::read_text(file), *token);
    auto again = ui_token(home.home(), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *token);
  }
}

TEST_F(UiTokenTest, EachNewTokenIsFresh) {
  std::vector<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = ui_token(home_.home(), true);
    ASSERT_TRUE(token);
    // Renewal in one and the same home must not repeat a token, so each is compared with all
    // before it, not just the last.
    for (const std::string& earlier : seen) EXPECT_NE(*token, earlier);
    seen.push_back(*token);
  }
}

TEST(SameToken, EqualOnlyWhenWhole) {
  struct Case {
    const char* name;
    std::string given;
    bool same;
  };
  const std::string token(64, 'a');
  // As the token is all 'a', the one-short text is a prefix of it, and the token is a prefix of
  // the one-longer text. A comparison over the shorter length would accept both.
  const std::vector<Case> cases = {
      {"equal", token, true},
      {"empty", "", false},
      {"one short", token.substr(1), false},
      {"one longer", token + "a", false},
      {"last differs", token.substr(0, 63) + "b", false},
      {"first differs", "b" + token.substr(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_token(c.given, token), c.same);
  }
}

}  // namespace
}  // namespace kiv
