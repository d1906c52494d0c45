// A registry shared by many real processes at once: racing openers of a
// registry that does not exist yet, racing claimants of one id.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/platform/process.h"
#include "common/registry/registration.h"
#include "common/registry/registry.h"
#include "common/text/text.h"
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

// Claimants of one id released at the same instant: exactly one gets the
// row, and every other one is refused naming the winner's pid, never with
// the busy error that a claim reading before it takes the write lock would
// meet. Each claimant stays alive a while after its claim, so that the
// winner is alive whenever another one looks.
TEST_F(RegistryConcurrencyTest, EveryLoserOfARaceForOneIdNamesTheWinner) {
  constexpr int kRounds = 8;
  constexpr int kClaimants = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto owlery = home_.home() / ("owlery-" + std::to_string(round));
    const auto results = home_.root() / ("claims-" + std::to_string(round));
    std::filesystem::create_directories(owlery);
    std::filesystem::create_directories(results);
    const int failed = testing::run_children_together(kClaimants, [&](int i) {
      const std::uint32_t self = platform::current_process_id();
      const auto claim = claim_agent({"bob", "127.0.0.1:" + std::to_string(1000 + i), self,
                                      iso8601_utc(std::chrono::system_clock::now())},
                                     owlery);
      std::string said;
      if (!claim) {
        said = "error: " + claim.error().text();
      } else if (claim->claimed) {
        said = "claimed " + std::to_string(self);
      } else {
        said = "refused " + std::to_string(claim->holder);
      }
      testing::write_text(results / std::to_string(i), said);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      return true;
    });
    ASSERT_EQ(failed, 0);
    const auto winner = agent_pid("bob", owlery);
    ASSERT_TRUE(winner);
    int claimed = 0;
    for (int i = 0; i < kClaimants; ++i) {
      const std::string said = testing::read_text(results / std::to_string(i));
      if (said == "claimed " + std::to_string(*winner)) {
        ++claimed;
      } else {
        EXPECT_EQ(said, "refused " + std::to_string(*winner)) << "claimant " << i;
      }
    }
    EXPECT_EQ(claimed, 1);
  }
}

}  // namespace
}  // namespace kiv
