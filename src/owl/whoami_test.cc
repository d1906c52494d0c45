// Tests of whoami on a private home: the id from OWL or from the session
// cache, liveness by the rule, and the refusals when there is no identity.
#include "owl/whoami.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using testing::HomeTest;
using testing::PerchBuilder;
using testing::ScopedEnv;

class WhoamiTest : public HomeTest {
 protected:
  // Runs anew for each test. Two perches exist, alice live and bob dead; nobody and carol get
  // none, so those ids are valid but not live.
  WhoamiTest() {
    PerchBuilder(home_.owlery(), "alice").live("live").ready();
    PerchBuilder(home_.owlery(), "bob").dead("live").ready();
    // Each line is a session, a tab and an id. The lines cover a CR LF ending, a repeated session,
    // an id that is a path, and a last line without a line feed. Since the last matching line
    // wins, a lookup by prefix would take "s-1x" for "s-1" and answer bob where alice is expected.
    testing::write_text(home_.owlery() / ".session-cache",
                        "s-1\talice\r\n"
                        "s-2\tbob\n"
                        "s-3\tnobody\n"
                        "s-2\tcarol\n"
                        "s-4\t../x\n"
                        "s-1x\tbob");
  }
};

TEST_F(WhoamiTest, IdentityAndLiveness) {
  struct Case {
    const char* name;
    // No value stands for an unset OWL and "" for one set to nothing; the cases expect the same
    // error from both.
    std::optional<std::string> owl;      // the OWL variable
    std::optional<std::string> session;  // --session
    std::optional<WhoamiOutcome> expected;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"OWL of a live owl", "alice", std::nullopt, WhoamiOutcome{"alice", true}, ""},
      {"OWL of a dead owl", "bob", std::nullopt, WhoamiOutcome{"bob", false}, ""},
      {"OWL without a perch", "nobody", std::nullopt, WhoamiOutcome{"nobody", false}, ""},
      {"session over OWL, CR dropped", "bob", "s-1", WhoamiOutcome{"alice", true}, ""},
      {"the last line of a session wins", std::nullopt, "s-2", WhoamiOutcome{"carol", false}, ""},
      {"a session matches whole, not by prefix", std::nullopt, "s-", std::nullopt,
       "no owl is known for session s- "},
      {"unknown session", "alice", "s-9", std::nullopt, "no owl is known for session s-9 "},
      {"cache maps to an invalid id", std::nullopt, "s-4", std::nullopt,
       "not a valid owl id: ../x"},
      {"OWL unset", std::nullopt, std::nullopt, std::nullopt, "no owl identity: OWL is not set"},
      {"OWL empty", "", std::nullopt, std::nullopt, "no owl identity: OWL is not set"},
      {"OWL invalid", "a/b", std::nullopt, std::nullopt, "not a valid owl id: a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv owl("OWL", c.owl);
    std::optional<std::string_view> session;
    // The view borrows the text held in the case, which outlives the call.
    if (c.session) session = *c.session;
    const auto result = whoami_result(session);
    if (c.expected) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->owl_id, c.expected->owl_id);
      EXPECT_EQ(result->is_live, c.expected->is_live);
    } else {
      ASSERT_FALSE(result);
      // rfind with position 0 can match only at the start, so a result of 0 means the error begins
      // with error_start. The help text after it stays free to change.
      EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << result.error();
    }
  }
}

// A missing cache knows no session, and none is made.
TEST_F(WhoamiTest, MissingCacheKnowsNoSession) {
  std::filesystem::remove(home_.owlery() / ".session-cache");
  // OWL names a live owl here, so a fall back from the missing cache to the variable would show as
  // a success.
  ScopedEnv owl("OWL", "alice");
  EXPECT_FALSE(whoami_result(std::string_view("s-1")));
  EXPECT_FALSE(std::filesystem::exists(home_.owlery() / ".session-cache"));
}

}  // namespace
}  // namespace kiv
