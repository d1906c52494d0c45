// Every write path of the stores walked through every fault point: queueing
// a message, taking messages, registering and unregistering a listener,
// removing stale agents, and the doctor's repair. Table: operation × call ×
// fault kind, each walked point by point, with a power loss after each run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/owlery/names.h"
#include "common/owlery/owlery.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "common/registry/registration.h"
#include "common/registry/registry.h"
#include "common/spool/consumer.h"
#include "common/sqlite/sqlite.h"
#include "faults/fault_walk.h"
#include "owl/doctor/doctor.h"
#include "owl/inbox.h"
#include "owl/send.h"
#include "support/child_process.h"
#include "support/perch_builder.h"

namespace kiv::testing {
namespace {

constexpr const char* kOwl = "walker";
constexpr const char* kBody = "a message that must not be lost";
constexpr const char* kAddress = "127.0.0.1:1";  // refuses at once: nobody listens on port 1

std::vector<std::filesystem::path> spool_of(const TempHome& home) {
  return {names::spool(home.owlery() / kOwl)};
}

std::vector<std::filesystem::path> registry_of(const TempHome& home) {
  return {names::registry(home.owlery())};
}

// The rows of a store, read through its own opener (which the walk points
// at the fault layer while the power is on): column 0 as text and column 1
// (when asked) as an integer. None when the file or the table is missing,
// as a failed first send may leave it (the next open makes the table).
struct StoreRow {
  std::string text;
  std::int64_t number = 0;
};

std::vector<StoreRow> rows_of(const std::filesystem::path& db, const char* table, const char* sql) {
  if (!platform::exists(db)) return {};
  auto connection = sqlite::open_store(db, "SELECT 1");
  if (!connection)
    throw std::runtime_error("open " + db.string() + ": " + connection.error().text());
  if (connection->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1", table)
          .value_or(0) == 0) {
    return {};
  }
  auto statement = connection->prepare(sql);
  if (!statement) throw std::runtime_error("read " + db.string() + ": " + statement.error().text());
  std::vector<StoreRow> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) throw std::runtime_error("read " + db.string() + ": " + row.error().text());
    if (!*row) return rows;
    StoreRow read{statement->column_text(0).value_or("?"), 0};
    if (sqlite3_column_count(statement->raw()) > 1)
      read.number = statement->column_int64(1).value_or(-1);
    rows.push_back(std::move(read));
  }
}

std::vector<StoreRow> spool_rows(const TempHome& home) {
  return rows_of(names::spool(home.owlery() / kOwl), "messages",
                 "SELECT body, delivered FROM messages ORDER BY id");
}

Effect count_effect(std::size_t done, std::size_t of) {
  if (done == 0) return Effect::none;
  return done == of ? Effect::whole : Effect::part;
}

bool has_id(const TempHome& home, const std::string& id) {
  const auto rows = rows_of(names::registry(home.owlery()), "agents", "SELECT id FROM agents");
  return std::any_of(rows.begin(), rows.end(), [&](const StoreRow& row) { return row.text == id; });
}

// --- The operations ---

WalkOperation queue_message(bool first) {
  WalkOperation op;
  op.name = first ? "queue_first" : "queue";
  op.set_up = [first](const TempHome& home) {
    PerchBuilder perch(home.owlery(), kOwl);
    perch.dead();
    if (!first) perch.message({"earlier", "an earlier message", 1000, 0, false});
  };
  op.run = [](const TempHome&) {
    auto sent = send_result(kOwl, "sender", kBody);
    return sent.has_value() && sent->status == SendStatus::Queued;
  };
  op.effect = [](const TempHome& home) {
    std::size_t copies = 0;
    for (const auto& row : spool_rows(home)) copies += row.text == kBody ? 1 : 0;
    return copies == 0 ? Effect::none : copies == 1 ? Effect::whole : Effect::foreign;
  };
  op.stores = spool_of;
  // A commit whose log reached the disk although its sync failed counts
  // after a crash: the sender was told of a failure, may send again, and
  // the owl then reads the message twice (at least once, never lost).
  op.failure_may_leave = {Effect::whole};
  return op;
}

// The same holds for every single commit: one that failed in its sync may
// come back after a crash.
const std::vector<Effect> kCommitMayReturn = {Effect::whole};

WalkOperation take_messages() {
  WalkOperation op;
  op.name = "take";
  op.set_up = [](const TempHome& home) {
    PerchBuilder(home.owlery(), kOwl)
        .dead()
        .message({"a", "first", 1000, 0, false})
        .message({"b", "second", 1001, 0, false})
        .message({"c", "read before", 999, 0, true});
  };
  op.run = [](const TempHome&) {
    InboxOptions options;
    options.take = true;
    const InboxSink sink{[](const SpoolMessage&) { return true; }, [] { return true; }};
    auto taken = read_inbox(kOwl, options, sink);
    return taken.has_value() && taken->taken == 2;
  };
  op.effect = [](const TempHome& home) {
    std::size_t delivered = 0;
    std::size_t rows = 0;
    for (const auto& row : spool_rows(home)) {
      ++rows;
      delivered += row.number == 1 ? 1 : 0;
    }
    if (rows != 3 || delivered == 0) return Effect::foreign;  // the one read before stays read
    return count_effect(delivered - 1, 2);
  };
  op.stores = spool_of;
  // A take reported failed whose messages come back delivered after a
  // crash: the inbox did not show them, so they are lost to the reader.
  op.failure_may_leave = kCommitMayReturn;
  return op;
}

// The take that marks exactly the messages shown, by id.
WalkOperation take_by_ids() {
  WalkOperation op = take_messages();
  op.name = "take_ids";
  op.run = [](const TempHome& home) {
    const auto pending = pending_messages(perch_at(home.owlery() / kOwl));
    if (!pending || pending->size() != 2) return false;
    const std::int64_t ids[] = {(*pending)[0].id, (*pending)[1].id};
    auto taken = kiv::take_messages(perch_at(home.owlery() / kOwl), ids);
    return taken.has_value() && *taken == 2;
  };
  // Called after the messages were shown, a take that comes back after a
  // crash loses nothing.
  return op;
}

WalkOperation register_listener() {
  WalkOperation op;
  op.name = "register";
  op.set_up = [](const TempHome& home) {
    register_agent_row(home.owlery(), "other", kAddress, reaped_pid());
  };
  op.run = [](const TempHome&) {
    const AgentRegistration agent{kOwl, kAddress, platform::current_process_id(),
                                  "2026-01-01T00:00:00Z"};
    return register_agent(agent, Owlery::resolve()).has_value();
  };
  op.effect = [](const TempHome& home) {
    if (!has_id(home, "other")) return Effect::foreign;
    return has_id(home, kOwl) ? Effect::whole : Effect::none;
  };
  op.stores = registry_of;
  op.failure_may_leave = kCommitMayReturn;
  return op;
}

WalkOperation unregister_listener() {
  WalkOperation op;
  op.name = "unregister";
  op.set_up = [](const TempHome& home) {
    register_agent_row(home.owlery(), "other", kAddress, reaped_pid());
    register_agent_row(home.owlery(), kOwl, kAddress, platform::current_process_id());
  };
  op.run = [](const TempHome&) {
    return unregister_agent(kOwl, platform::current_process_id(), Owlery::resolve()).has_value();
  };
  op.effect = [](const TempHome& home) {
    if (!has_id(home, "other")) return Effect::foreign;
    return has_id(home, kOwl) ? Effect::none : Effect::whole;
  };
  op.stores = registry_of;
  op.failure_may_leave = kCommitMayReturn;
  return op;
}

// Two stale rows and a live one: the stale go, the live one stays.
void stale_registry(const TempHome& home) {
  register_agent_row(home.owlery(), "stale-1", kAddress, reaped_pid());
  register_agent_row(home.owlery(), "alive", kAddress, platform::current_process_id());
  register_agent_row(home.owlery(), "stale-2", kAddress, reaped_pid());
}

Effect stale_removed(const TempHome& home) {
  if (!has_id(home, "alive")) return Effect::foreign;
  return count_effect((has_id(home, "stale-1") ? 0 : 1) + (has_id(home, "stale-2") ? 0 : 1), 2);
}

WalkOperation remove_stale() {
  WalkOperation op;
  op.name = "remove_stale";
  op.set_up = stale_registry;
  op.run = [](const TempHome&) { return remove_stale_agents(Owlery::resolve()).has_value(); };
  op.effect = stale_removed;
  op.stores = registry_of;
  op.failure_may_leave = kCommitMayReturn;
  return op;
}

WalkOperation doctor_repair() {
  WalkOperation op;
  op.name = "doctor_repair";
  op.set_up = stale_registry;
  op.run = [](const TempHome&) {
    (void)doctor_result(true);
    return true;
  };
  op.effect = stale_removed;
  op.stores = registry_of;
  op.failure_may_leave = kCommitMayReturn;
  // The registry row says "cleaned" whether or not the removal worked.
  op.reports_success = false;
  return op;
}

const std::vector<WalkOperation>& operations() {
  static const std::vector<WalkOperation> all = {
      queue_message(true), queue_message(false),  take_messages(), take_by_ids(),
      register_listener(), unregister_listener(), remove_stale(),  doctor_repair()};
  return all;
}

// --- The table ---

struct WalkCase {
  std::size_t operation;
  FaultCall call;
  FaultKind kind;
  bool bystander;
};

std::string case_name(const ::testing::TestParamInfo<WalkCase>& info) {
  const WalkCase& c = info.param;
  return operations()[c.operation].name + "_" + std::string(name_of(c.call)) + "_" +
         std::string(name_of(c.kind)) + (c.bystander ? "_beside_reader" : "");
}

// Each call with the faults it meets in life (an I/O error everywhere, a
// full disk where bytes are added, a busy answer from a lock) and the power
// cut where bytes go to disk; the exhaustive walk crosses them all.
std::vector<WalkCase> all_cases() {
  std::vector<WalkCase> cases;
  const FaultCall calls[] = {FaultCall::write,  FaultCall::sync, FaultCall::truncate,
                             FaultCall::remove, FaultCall::lock, FaultCall::shm_lock,
                             FaultCall::shm_map};
  const FaultKind kinds[] = {FaultKind::io_error, FaultKind::disk_full, FaultKind::busy,
                             FaultKind::power_cut};
  for (std::size_t op = 0; op < operations().size(); ++op) {
    for (FaultCall call : calls) {
      for (FaultKind kind : kinds) {
        const bool io = call == FaultCall::write || call == FaultCall::sync ||
                        call == FaultCall::truncate || call == FaultCall::remove;
        const bool lives =
            kind == FaultKind::io_error ||
            (kind == FaultKind::disk_full &&
             (call == FaultCall::write || call == FaultCall::truncate)) ||
            (kind == FaultKind::busy && (call == FaultCall::lock || call == FaultCall::shm_lock)) ||
            (kind == FaultKind::power_cut && io);
        if (!lives && !exhaustive_walk()) continue;
        // A busy answer is for locks alone: SQLite takes it from a write,
        // sync, truncation or removal as lock contention, and its
        // checkpoint then loses or breaks pages (outside the layer's
        // contract, so not a fault of the stores).
        if (kind == FaultKind::busy && io) continue;
        for (bool bystander : {false, true}) {
          // A first message has no spool for a reader to hold open.
          if (bystander && operations()[op].name == "queue_first") continue;
          cases.push_back({op, call, kind, bystander});
        }
      }
    }
  }
  return cases;
}

class StoreFaultWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(StoreFaultWalk, SuccessSurvivesFailureLeavesNoUndocumentedEffect) {
  const WalkCase& c = GetParam();
  WalkPlan plan;
  plan.call = c.call;
  plan.kind = c.kind;
  plan.bystander = c.bystander;
  plan.max_points = walk_limit(40);
  plan.every_loss = exhaustive_walk();
  const WalkReport report = walk(operations()[c.operation], plan);
  for (const auto& violation : report.violations) ADD_FAILURE() << violation;
  RecordProperty("points", report.points);
  RecordProperty("power_losses", report.power_losses);
  std::cout << "[ walk     ] " << report.points << " points, " << report.power_losses
            << " power losses, " << (report.completed ? "completed" : "bounded") << "\n";
  if (!exhaustive_walk() && report.points < plan.max_points) {
    EXPECT_TRUE(report.completed) << "the walk reached every point";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, StoreFaultWalk, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace kiv::testing
