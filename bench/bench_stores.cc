// The spool and registry stores beside floors that run the same statements
// with bare SQLite calls. Each benchmark runs the store operation and its
// floor alternately in one loop and reports both medians and their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/owlery/names.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"

namespace {

using kiv::bench::exec;
using kiv::bench::floor_open;
using kiv::bench::run_paired;

constexpr int kRows = 1000;
constexpr const char* kEnqueuePerch = "enqueue";
constexpr const char* kCountedPerch = "counted";
constexpr const char* kProbedAgent = "agent-500";

const std::filesystem::path& owlery() {
  static const std::filesystem::path dir = [] {
    auto home = kiv::bench::use_private_home("stores");
    std::filesystem::create_directories(kiv::names::owlery(home));
    return kiv::names::owlery(home);
  }();
  return dir;
}

// A spool of kRows messages: pending, delivered and expired ones.
void make_counted_spool() {
  static bool made = false;
  if (made) return;
  made = true;
  auto db = kiv::open_spool(kCountedPerch, owlery());
  if (!db) return;
  (void)db->exec("BEGIN");
  for (int i = 0; i < kRows; ++i) {
    const std::int64_t delivered = i % 5 == 0 ? 1 : 0;
    const std::int64_t created = i % 5 == 1 ? 1000 : 4000000000;
    (void)db->execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
        "VALUES ('bench', ?1, ?2, 60, ?3)",
        "message number " + std::to_string(i), created, delivered);
  }
  (void)db->exec("COMMIT");
}

// A registry of kRows agents.
void make_registry() {
  static bool made = false;
  if (made) return;
  made = true;
  auto db = kiv::open_registry(owlery());
  if (!db) return;
  (void)db->exec("BEGIN");
  for (int i = 0; i < kRows; ++i) {
    (void)db->execute("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')",
                      "agent-" + std::to_string(i), "127.0.0.1:" + std::to_string(20000 + i),
                      std::int64_t{100000} + i);
  }
  (void)db->exec("COMMIT");
}

// --- Floors: the same statements, straight on the C library ---

sqlite3* floor_open_spool(const char* perch) {
  sqlite3* db = floor_open(kiv::names::spool(owlery() / perch), kiv::kSpoolSchema);
  if (db != nullptr) {
    exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
    exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  }
  return db;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Prepares `sql`, binds `now` as ?1 when given, and reads one integer.
bool floor_query(sqlite3* db, const char* sql, bool bind_now, std::int64_t& out) {
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_bind_parameter_count(stmt) == (bind_now ? 1 : 0) &&
            (!bind_now || sqlite3_bind_int64(stmt, 1, now_seconds()) == SQLITE_OK) &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER;
  if (ok) out = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return ok;
}

bool floor_enqueue() {
  sqlite3* db = floor_open_spool(kEnqueuePerch);
  if (db == nullptr) return false;
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(db,
                               "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                               "deferred) VALUES (?1, ?2, ?3, ?4, 0)",
                               -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_bind_parameter_count(stmt) == 4 &&
            sqlite3_bind_text(stmt, 1, "alice", 5, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_bind_text(stmt, 2, "hello there", 11, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_bind_int64(stmt, 3, now_seconds()) == SQLITE_OK &&
            sqlite3_bind_int64(stmt, 4, 0) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  if (ok) std::ofstream(kiv::names::has_messages(owlery() / kEnqueuePerch), std::ios::trunc);
  sqlite3_close(db);
  return ok;
}

bool floor_pending() {
  sqlite3* db = floor_open_spool(kCountedPerch);
  if (db == nullptr) return false;
  std::int64_t count = 0;
  bool ok = floor_query(db,
                        "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                        "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                        true, count);
  benchmark::DoNotOptimize(count);
  sqlite3_close(db);
  return ok;
}

bool floor_stats() {
  sqlite3* db = floor_open_spool(kCountedPerch);
  if (db == nullptr) return false;
  std::int64_t count = 0, total = 0;
  bool ok = floor_query(db, "SELECT COUNT(*) FROM messages", false, count) &&
            floor_query(db, "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages", false, total);
  benchmark::DoNotOptimize(count);
  benchmark::DoNotOptimize(total);
  sqlite3_close(db);
  return ok;
}

bool floor_address() {
  sqlite3* db = floor_open(kiv::names::registry(owlery()), kiv::kRegistrySchema);
  if (db == nullptr) return false;
  sqlite3_stmt* stmt = nullptr;
  std::string address;
  bool ok = sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &stmt,
                               nullptr) == SQLITE_OK &&
            sqlite3_bind_parameter_count(stmt) == 1 &&
            sqlite3_bind_text(stmt, 1, kProbedAgent, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_TEXT;
  if (ok) {
    address.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  benchmark::DoNotOptimize(address);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ok;
}

// --- The benchmarks ---

void BM_EnqueueMessage(benchmark::State& state) {
  const auto& dir = owlery();
  run_paired(
      state,
      [&] { return kiv::enqueue_message(kEnqueuePerch, "alice", "hello there", dir).has_value(); },
      floor_enqueue);
}
BENCHMARK(BM_EnqueueMessage)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_PendingCount(benchmark::State& state) {
  make_counted_spool();
  const auto& dir = owlery();
  run_paired(
      state,
      [&] {
        auto count = kiv::pending_count(kCountedPerch, dir);
        benchmark::DoNotOptimize(count);
        return count.has_value() && *count == kRows * 3 / 5;
      },
      floor_pending);
}
BENCHMARK(BM_PendingCount)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_SpoolStats(benchmark::State& state) {
  make_counted_spool();
  const auto& dir = owlery();
  run_paired(
      state,
      [&] {
        auto stats = kiv::spool_stats(kCountedPerch, dir);
        benchmark::DoNotOptimize(stats);
        return stats.has_value() && stats->messages == kRows;
      },
      floor_stats);
}
BENCHMARK(BM_SpoolStats)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_AgentAddress(benchmark::State& state) {
  make_registry();
  const auto& dir = owlery();
  run_paired(
      state,
      [&] {
        auto address = kiv::agent_address(kProbedAgent, dir);
        benchmark::DoNotOptimize(address);
        return address.has_value();
      },
      floor_address);
}
BENCHMARK(BM_AgentAddress)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
