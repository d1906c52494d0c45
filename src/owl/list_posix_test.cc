// The list command over a perch whose name is not UTF-8, which only POSIX
// file systems hold: it is counted through its own name and shown lossily.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "owl/list.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class ListPosixTest : public testing::HomeTest {};

TEST_F(ListPosixTest, NameThatIsNotUtf8CountsInItsOwnPerch) {
  const std::string raw = "owl\xFF";
  // Two messages in the perch itself, found through its native name.
  const fs::path dir = testing::PerchBuilder(home_.owlery(), raw)
                           .ready()
                           .live()
                           .message({"a", "b", 1})
                           .message({"a", "b", 1})
                           .dir();
  ASSERT_TRUE(fs::exists(dir)) << "the file system refuses non-UTF-8 names";
  const ListOutcome outcome = list_result(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  EXPECT_TRUE(outcome.offline.empty());
  const AgentEntry& entry = outcome.online[0];
  EXPECT_EQ(entry.id, "owl\xEF\xBF\xBD");
  EXPECT_EQ(entry.pending, 2u);
  EXPECT_EQ(entry.state, "listener");
  EXPECT_TRUE(entry.online);
  EXPECT_FALSE(entry.is_live);
  // No sibling perch spelled with U+FFFD came into being.
  EXPECT_FALSE(fs::exists(home_.owlery() / "owl\xEF\xBF\xBD"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_.owlery())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace kiv
