// A listener's own registry row: written over an older one, claimed only
// from no live holder that could have written it, and removed only while it
// is still the listener's.
#include "common/registry/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/platform/process.h"
#include "common/registry/registry.h"
#include "common/text/text.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using testing::HomeTest;

TEST_F(HomeTest, RegisterReplacesAndUnregisterTakesOnlyItsOwnRow) {
  const auto owlery = home_.owlery();
  std::filesystem::create_directories(owlery);
  ASSERT_TRUE(register_agent({"bob", "127.0.0.1:1000", 11, "t1"}, owlery).has_value());
  ASSERT_TRUE(register_agent({"bob", "127.0.0.1:2000", 22, "t2"}, owlery).has_value());
  EXPECT_EQ(agent_address("bob", owlery), "127.0.0.1:2000");
  EXPECT_EQ(agent_pid("bob", owlery), 22u);

  ASSERT_TRUE(unregister_agent("bob", 11, owlery).has_value());  // no longer its row
  EXPECT_EQ(agent_pid("bob", owlery), 22u);
  ASSERT_TRUE(unregister_agent("bob", 22, owlery).has_value());
  EXPECT_FALSE(agent_pid("bob", owlery));
  EXPECT_TRUE(unregister_agent("bob", 22, owlery).has_value());  // nothing left: still fine
}

TEST_F(HomeTest, RegistrationBindsHostileText) {
  const auto owlery = home_.owlery();
  std::filesystem::create_directories(owlery);
  const std::string id = "x'); DROP TABLE agents; --";
  ASSERT_TRUE(register_agent({id, "127.0.0.1:1", 4294967295u, "'"}, owlery).has_value());
  EXPECT_EQ(agent_pid(id, owlery), 4294967295u);
}

// Whose row a claim finds, and what it does with it: only a live process
// other than the claimant that may have written the row (it started no
// later than the row's start time) keeps its row (and is named).
TEST_F(HomeTest, ClaimTakesTheRowUnlessAnotherLiveOwlHoldsIt) {
  const auto other = testing::ChildProcess::start_sleeper();
  const std::uint32_t self = platform::current_process_id();
  const std::uint32_t dead = testing::reaped_pid();
  const auto now = std::chrono::system_clock::now();
  const std::string just_now = iso8601_utc(now + std::chrono::seconds(10));
  const std::string hour_ago = iso8601_utc(now - std::chrono::hours(1));
  struct Case {
    const char* name;
    // Puts the row that the claim meets (none when empty).
    std::function<void(sqlite::Connection& registry)> before;
    std::optional<std::uint32_t> holder;  // refused, naming it; else claimed
  };
  const auto row_of = [](std::int64_t pid, std::string started) {
    return [pid, started](sqlite::Connection& registry) {
      ASSERT_TRUE(registry.execute(
          "INSERT INTO agents (id, address, pid, started) VALUES ('bob', '127.0.0.1:1', ?1, ?2)",
          pid, started));
    };
  };
  const Case cases[] = {
      {"no row", nullptr, std::nullopt},
      {"its own row", row_of(self, just_now), std::nullopt},
      {"a dead process's row", row_of(dead, just_now), std::nullopt},
      {"a dead process's row with an unreadable start", row_of(dead, "x"), std::nullopt},
      {"a row whose pid cannot be read", row_of(-1, just_now), std::nullopt},
      {"a live process that started before the row", row_of(other.pid(), just_now), other.pid()},
      {"a live process that started after the row: a reused pid", row_of(other.pid(), hour_ago),
       std::nullopt},
      {"a live process and a start that does not read", row_of(other.pid(), "x"), other.pid()},
      {"a live process and a start in another form",
       row_of(other.pid(), "2000-01-01T00:00:00+00:00"), other.pid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto owlery = fresh_home().owlery();
    std::filesystem::create_directories(owlery);
    if (c.before) {
      auto registry = open_registry(owlery);
      ASSERT_TRUE(registry);
      c.before(*registry);
    }
    const auto claim = claim_agent({"bob", "127.0.0.1:2000", self, "t"}, owlery);
    ASSERT_TRUE(claim) << claim.error().text();
    EXPECT_EQ(claim->claimed, !c.holder);
    if (c.holder) {
      EXPECT_EQ(claim->holder, *c.holder);
      EXPECT_EQ(agent_pid("bob", owlery), *c.holder);
      EXPECT_EQ(agent_address("bob", owlery), "127.0.0.1:1");
    } else {
      EXPECT_EQ(agent_pid("bob", owlery), self);
      EXPECT_EQ(agent_address("bob", owlery), "127.0.0.1:2000");
    }
  }
}

}  // namespace
}  // namespace kiv
