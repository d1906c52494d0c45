// A link placed where a store belongs is refused: no database outside the
// owlery is created or changed through it, whichever store and operation
// meets it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/owlery/owlery.h"
#include "common/registry/registration.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "support/file_tree.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class StoreLinks : public testing::HomeTest {};

TEST_F(StoreLinks, ALinkInPlaceOfAStoreIsRefused) {
  struct Case {
    const char* name;
    const char* store;   // the name in the owlery or the perch where the link stands
    bool in_perch;       // spool.db in bob's perch, else .registry in the owlery
    bool target_exists;  // the link leads to an existing database, else to nothing
    std::function<bool(const Owlery&)> touch;  // true when the operation succeeded
  };
  const std::vector<Case> cases = {
      {"spool_enqueue_new", "spool.db", true, false,
       [](const Owlery& o) {
         return enqueue_message(*Perch::named(o, "bob"), "a", "hi").has_value();
       }},
      {"spool_enqueue_existing", "spool.db", true, true,
       [](const Owlery& o) {
         return enqueue_message(*Perch::named(o, "bob"), "a", "hi").has_value();
       }},
      {"spool_count_existing", "spool.db", true, true,
       [](const Owlery& o) { return pending_count(*Perch::named(o, "bob")).has_value(); }},
      {"registry_register_new", ".registry", false, false,
       [](const Owlery& o) {
         return register_agent({"bob", "127.0.0.1:1", 1, "x"}, o).has_value();
       }},
      {"registry_register_existing", ".registry", false, true,
       [](const Owlery& o) {
         return register_agent({"bob", "127.0.0.1:1", 1, "x"}, o).has_value();
       }},
      {"registry_lookup_new", ".registry", false, false,
       [](const Owlery& o) { return agent_address("bob", o).has_value(); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = home_.home() / ("outside-" + std::to_string(++round));
    fs::create_directories(outside);
    const fs::path target = outside / "target.db";
    const Owlery owlery(home_.owlery());
    fs::create_directories(home_.owlery() / "bob");
    if (c.target_exists) {
      // A real database of the same kind, made before the link is placed.
      const fs::path real =
          c.in_perch ? home_.owlery() / "bob" / c.store : home_.owlery() / c.store;
      if (c.in_perch) {
        ASSERT_TRUE(enqueue_message(*Perch::named(owlery, "bob"), "x", "old").has_value());
      } else {
        ASSERT_TRUE(register_agent({"old", "127.0.0.1:2", 2, "x"}, owlery).has_value());
      }
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(real.string() + suffix);
      fs::rename(real, target);
    }
    const fs::path link = c.in_perch ? home_.owlery() / "bob" / c.store : home_.owlery() / c.store;
    fs::create_symlink(target, link);
    const auto before = testing::snapshot_tree(outside);
    EXPECT_FALSE(c.touch(owlery));
    EXPECT_EQ(testing::snapshot_tree(outside), before);
    EXPECT_TRUE(fs::is_symlink(link));
    fs::remove(link);
    fs::remove_all(outside);
  }
}

}  // namespace
}  // namespace kiv
