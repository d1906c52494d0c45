// The fault walk tested on its own: planted faults in a small store are
// caught, and the same store written honestly passes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/sqlite/sqlite.h"
#include "faults/fault_walk.h"

namespace kiv::testing {
namespace {

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS notes (body TEXT NOT NULL)";

std::filesystem::path notes_db(const TempHome& home) { return home.root() / "notes.db"; }

// How a planted store writes its one row.
enum class Plant {
  honest,                 // commits, then reports
  success_before_commit,  // reports success whatever the commit says
  synchronous_normal,     // the log is not synced at commit
  synchronous_off,        // nothing is synced at all
  error_swallowed,        // a failed insert reported as success
};

WalkOperation planted(Plant plant) {
  WalkOperation op;
  op.name = "planted";
  op.set_up = [](const TempHome& home) {
    auto db = sqlite::open_store(notes_db(home), kSchema);
    if (!db || !db->execute("INSERT INTO notes (body) VALUES ('before')")) {
      throw std::runtime_error("cannot set up the planted store");
    }
  };
  op.run = [plant](const TempHome& home) {
    auto db = sqlite::open_store(notes_db(home), kSchema);
    if (!db) return false;
    if (plant == Plant::synchronous_normal) (void)db->exec("PRAGMA synchronous=NORMAL");
    if (plant == Plant::synchronous_off) (void)db->exec("PRAGMA synchronous=OFF");
    if (plant == Plant::success_before_commit) {
      if (!db->exec("BEGIN")) return false;
      if (!db->execute("INSERT INTO notes (body) VALUES ('new')")) return false;
      (void)db->exec("COMMIT");
      return true;
    }
    const bool inserted = db->execute("INSERT INTO notes (body) VALUES ('new')").has_value();
    return plant == Plant::error_swallowed ? true : inserted;
  };
  op.effect = [](const TempHome& home) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(notes_db(home).string().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* stmt = nullptr;
    Effect effect = Effect::foreign;
    if (sqlite3_prepare_v2(raw, "SELECT COUNT(*), SUM(body = 'before') FROM notes", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const int rows = sqlite3_column_int(stmt, 0);
      const int before = sqlite3_column_int(stmt, 1);
      if (before == 1 && rows == 1) effect = Effect::none;
      if (before == 1 && rows == 2) effect = Effect::whole;
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(raw);
    return effect;
  };
  op.stores = [](const TempHome& home) { return std::vector{notes_db(home)}; };
  op.failure_may_leave = {Effect::whole};
  return op;
}

struct PlantCase {
  const char* name;
  Plant plant;
  FaultCall call;
  bool bystander;
  bool caught;
};

class PlantedFault : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedFault, IsCaughtByTheWalk) {
  const PlantCase& c = GetParam();
  WalkPlan plan;
  plan.call = c.call;
  plan.kind = FaultKind::io_error;
  plan.bystander = c.bystander;
  plan.every_loss = true;
  const WalkReport report = walk(planted(c.plant), plan);
  EXPECT_TRUE(report.completed);
  EXPECT_GT(report.points, 1);
  if (c.caught) {
    ASSERT_FALSE(report.violations.empty()) << "the planted fault went unseen";
    std::cout << "[ caught   ] " << report.violations.front() << "\n";
  } else {
    for (const auto& violation : report.violations) ADD_FAILURE() << violation;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedFault,
    ::testing::Values(
        PlantCase{"honest_writes", Plant::honest, FaultCall::write, false, false},
        PlantCase{"honest_syncs_beside_reader", Plant::honest, FaultCall::sync, true, false},
        PlantCase{"success_before_commit", Plant::success_before_commit, FaultCall::write, false,
                  true},
        PlantCase{"error_swallowed", Plant::error_swallowed, FaultCall::write, false, true},
        PlantCase{"synchronous_normal_beside_reader", Plant::synchronous_normal, FaultCall::sync,
                  true, true},
        PlantCase{"synchronous_off_beside_reader", Plant::synchronous_off, FaultCall::write, true,
                  true}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

// The stores themselves run with full synchronous writes, whatever the
// library's default.
TEST(StoreSettings, CommitsAreSyncedInWalMode) {
  TempHome home;
  auto db = sqlite::open_store(home.root() / "settings.db", kSchema);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->query_int64("PRAGMA synchronous").value_or(-1), 2) << "FULL";
}

}  // namespace
}  // namespace kiv::testing
