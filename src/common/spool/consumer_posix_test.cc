// A pass over a spool that a stop removes under it (POSIX lets a file that
// is open be removed): the pass ends, and neither the perch nor its spool is
// made again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/spool/consumer.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::HomeTest;
using testing::PerchBuilder;

class ConsumerRemovalTest : public HomeTest {};

TEST_F(ConsumerRemovalTest, PassEndsWhenItsSpoolIsRemoved) {
  struct Case {
    const char* name;
    bool take;
    bool whole_perch;  // else only the spool file (and its -wal and -shm)
  };
  const Case cases[] = {
      {"read, perch removed", false, true},
      {"read, spool removed", false, false},
      {"take, perch removed", true, true},
      {"take, spool removed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    PerchBuilder(home_.owlery(), "bob").message({"x", "a", 1}).message({"x", "b", 2});
    const fs::path dir = home_.owlery() / "bob";
    const Perch perch = testing::perch_at(dir);
    auto pass = PendingPass::begin(perch, SpoolCursor{});
    ASSERT_TRUE(pass) << pass.error().text();
    const auto next_part = [&]() -> Result<std::vector<SpoolMessage>, sqlite::DbError> {
      if (!c.take) return pass->read_part(1);
      TakeRequest request;
      request.max_bytes = 1;
      auto taken = pass->take_part(request, [](const PendingPart& part) {
        std::vector<std::int64_t> ids;
        for (const SpoolMessage& message : part.messages) ids.push_back(message.id);
        return std::optional<std::vector<std::int64_t>>(std::move(ids));
      });
      if (!taken) return Err{std::move(taken).error()};
      return std::move(taken->messages);
    };
    auto first = next_part();
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->size(), 1u);
    if (c.whole_perch) {
      fs::remove_all(dir);
    } else {
      for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) fs::remove(dir / name);
    }
    auto second = next_part();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(second->empty());
    EXPECT_TRUE(pass->done());
    EXPECT_EQ(fs::exists(dir), !c.whole_perch);
    EXPECT_FALSE(fs::exists(dir / "spool.db"));
  }
}

}  // namespace
}  // namespace kiv
