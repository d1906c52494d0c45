// A listener's own registry row: written over an older one, and removed only
// while it is still the listener's.
#include "common/registry/registration.h"

#include <gtest/gtest.h>

#include "common/registry/registry.h"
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

}  // namespace
}  // namespace kiv
