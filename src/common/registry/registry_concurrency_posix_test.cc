// A registry shared by many real processes at once: racing openers of a
// registry that does not exist yet.
#include <gtest/gtest.h>

#include <string>

#include "common/registry/registry.h"
#include "support/child_group.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using sqlite::Connection;
class RegistryConcurrencyTest : public testing::HomeTest {};

TEST_F(RegistryConcurrencyTest, SixteenOpenersOfAMissingRegistryAllSucceedAndLeaveWal) {
  for (int round = 0; round < 10; ++round) {
    const auto owlery = home_.home() / ("owlery-" + std::to_string(round));
    std::filesystem::create_directories(owlery);
    int failed = testing::run_children_together(
        16, [&](int i) { return remove_agent("agent-" + std::to_string(i), owlery).has_value(); });
    EXPECT_EQ(failed, 0) << "round " << round;
    auto db = Connection::open(registry_path(owlery), Connection::default_flags());
    ASSERT_TRUE(db.has_value()) << "round " << round;
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.has_value() && *mode->step()) << "round " << round;
    EXPECT_EQ(*mode->column_text(0), "wal") << "round " << round;
    EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM agents"), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace kiv
