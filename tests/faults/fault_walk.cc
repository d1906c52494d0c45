// The fault walk: fault, run, check, cut the power, check again.
#include "faults/fault_walk.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "common/platform/file_system.h"
#include "common/sqlite/sqlite.h"

namespace kiv::testing {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Db open_db(const std::filesystem::path& file, const char* vfs = nullptr) {
  sqlite3* raw = nullptr;
  const std::string name = file.string();
  sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE, vfs);
  return Db(raw);
}

std::string_view name_of(Effect effect) {
  constexpr std::string_view kNames[] = {"none", "part", "whole", "foreign"};
  return kNames[static_cast<int>(effect)];
}

// The connections a bystander keeps open through the run: each has read the
// store once, so that the log and its index are in use.
std::vector<Db> open_bystanders(const std::vector<std::filesystem::path>& stores) {
  std::vector<Db> bystanders;
  for (const auto& store : stores) {
    if (!platform::exists(store)) continue;
    Db db = open_db(store, FaultVfs::kName);
    if (db) sqlite3_exec(db.get(), "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    bystanders.push_back(std::move(db));
  }
  return bystanders;
}

// Resets the store seam however the run ends.
class ThroughFaultLayer final {
 public:
  ThroughFaultLayer() { sqlite::set_store_vfs_for_testing(FaultVfs::kName); }
  ~ThroughFaultLayer() { sqlite::set_store_vfs_for_testing({}); }
  ThroughFaultLayer(const ThroughFaultLayer&) = delete;
  ThroughFaultLayer& operator=(const ThroughFaultLayer&) = delete;
};

// The operation's effect; a store that cannot be read is a violation.
template <class Violation>
Effect effect_of(const WalkOperation& op, const TempHome& home, Violation& violation) {
  try {
    return op.effect(home);
  } catch (const std::exception& e) {
    violation(std::string("cannot read the effect: ") + e.what());
    return Effect::foreign;
  }
}

}  // namespace

std::string integrity_of(const std::filesystem::path& db_file, const char* vfs) {
  if (!platform::exists(db_file)) return "ok";  // never created: nothing to break
  Db db = open_db(db_file, vfs);
  if (!db) return "cannot open";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &raw, nullptr) != SQLITE_OK) {
    return std::string("cannot check: ") + sqlite3_errmsg(db.get());
  }
  std::string verdict;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (!verdict.empty()) verdict += "; ";
    verdict += reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  }
  if (rc != SQLITE_DONE) verdict = std::string("cannot check: ") + sqlite3_errmsg(db.get());
  sqlite3_finalize(raw);
  return verdict;
}

bool exhaustive_walk() {
  const char* mode = std::getenv("KIV_FAULT_WALK");
  return mode != nullptr && std::string_view(mode) == "all";
}

int walk_limit(int bounded) { return exhaustive_walk() ? 100000 : bounded; }

WalkReport walk(const WalkOperation& op, const WalkPlan& plan) {
  FaultVfs& vfs = FaultVfs::get();
  WalkReport report;
  TempHome home;
  constexpr PowerLoss kLosses[] = {PowerLoss::drop_all, PowerLoss::keep_all, PowerLoss::keep_prefix,
                                   PowerLoss::tear_sector};
  for (int point = 1; point <= plan.max_points && !report.completed; ++point) {
    std::vector<PowerLoss> losses;
    if (plan.every_loss) {
      losses.assign(std::begin(kLosses), std::end(kLosses));
    } else {
      losses.push_back(kLosses[point % 4]);
    }
    for (PowerLoss loss : losses) {
      const std::string where = std::string(name_of(plan.call)) + " #" + std::to_string(point) +
                                " " + std::string(name_of(plan.kind)) + ", power loss " +
                                std::string(name_of(loss)) + ": ";
      auto violation = [&](const std::string& what) { report.violations.push_back(where + what); };
      auto check_integrity = [&](const char* when, const char* vfs) {
        for (const auto& store : op.stores(home)) {
          const std::string verdict = integrity_of(store, vfs);
          if (verdict != "ok")
            violation(std::string(when) + " integrity of " + store.string() + ": " + verdict);
        }
      };

      home.renew();
      op.set_up(home);
      std::vector<Db> bystanders;
      if (plan.bystander) bystanders = open_bystanders(op.stores(home));
      vfs.forget_unsynced();  // what the set-up wrote is on disk
      vfs.arm(plan.call, point, plan.kind);
      bool succeeded = false;
      {
        ThroughFaultLayer through;
        succeeded = op.run(home);
      }
      const bool fired = vfs.fired();
      const bool died = vfs.power_is_cut();  // the power went inside the operation
      if (!fired && std::getenv("KIV_FAULT_DEBUG")) {
        for (int i = 0; i < 7; ++i) fprintf(stderr, "%d ", vfs.calls(static_cast<FaultCall>(i)));
        fprintf(stderr, "\n");
      }
      vfs.disarm();
      if (!fired) report.completed = true;

      auto allowed_after_failure = [&](Effect e) {
        return e == Effect::none ||
               std::find(op.failure_may_leave.begin(), op.failure_may_leave.end(), e) !=
                   op.failure_may_leave.end();
      };

      Effect at_return = Effect::none;
      if (!died) {
        // Still through the fault layer, with no fault planted, so that
        // what the look writes is kept apart like the rest.
        ThroughFaultLayer through;
        check_integrity("at return,", FaultVfs::kName);
        at_return = effect_of(op, home, violation);
        if (at_return == Effect::foreign) violation("at return, a change it must not make");
        if (op.reports_success && succeeded && at_return != Effect::whole) {
          violation("reported success, but its effect is " + std::string(name_of(at_return)));
        }
        if (op.reports_success && !succeeded && !allowed_after_failure(at_return)) {
          violation("reported failure, but its effect is " + std::string(name_of(at_return)));
        }
      }

      // The power goes: nothing more reaches the disk, the connections
      // still open die with the process, and the disk keeps what it kept.
      vfs.cut_power();
      bystanders.clear();
      vfs.settle_power_loss(loss, static_cast<std::uint32_t>(point));
      ++report.power_losses;

      check_integrity("after the power loss,", nullptr);
      const Effect after = effect_of(op, home, violation);
      const std::string seen = std::string(name_of(after));
      if (after == Effect::foreign) violation("after the power loss, a change it must not make");
      if (died) {
        if (after != Effect::whole && !allowed_after_failure(after)) {
          violation("died inside, and left its effect " + seen);
        }
      } else if (op.reports_success && succeeded) {
        if (after != Effect::whole) violation("reported success, the power loss left " + seen);
      } else if (op.reports_success) {
        if (!allowed_after_failure(after)) {
          violation("reported failure, the power loss left " + seen);
        }
      } else if (at_return == Effect::whole && after != Effect::whole) {
        violation("done at return, the power loss left " + seen);
      }
    }
    ++report.points;
  }
  return report;
}

}  // namespace kiv::testing
