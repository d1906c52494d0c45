// The doctor over owleries of 100, 1,000 and 10,000 perches (no registry
// entries): time per perch should stay flat as the owlery grows. The floor
// is the spool measurement alone, made with bare SQLite calls on the same
// perches.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_support.h"
#include "common/owlery/names.h"
#include "common/platform/environment.h"
#include "common/platform/process.h"
#include "common/spool/spool.h"
#include "owl/doctor/doctor.h"
#include "support/perch_builder.h"

namespace {

using kiv::bench::exec;
using kiv::bench::floor_open;
using kiv::bench::kSqliteFlags;
using kiv::bench::query_int64;

// A spool as the store makes it, written without waiting for the disk (the
// setup of 10,000 spools would otherwise take minutes of fsync).
void make_spool(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, kSqliteFlags, nullptr) == SQLITE_OK) {
    exec(db, "PRAGMA synchronous=OFF");
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, kiv::kSpoolSchema);
  }
  sqlite3_close(db);
}

// An owlery of `perches` active perches ("ready" and an "info.json" naming
// this process), each with its spool. Made once per size; the
// returned home is named by KIV_HOME when this returns.
std::filesystem::path owlery_home(int perches) {
  static std::map<int, std::filesystem::path> homes;
  auto found = homes.find(perches);
  if (found == homes.end()) {
    const auto home = kiv::bench::use_private_home("doctor-" + std::to_string(perches));
    const auto owlery = kiv::names::owlery(home);
    for (int i = 0; i < perches; ++i) {
      kiv::testing::PerchBuilder perch(owlery, "owl-" + std::to_string(i));
      perch.ready().live();
      make_spool(kiv::names::spool(perch));
    }
    found = homes.emplace(perches, home).first;
  }
  kiv::platform::set_env("KIV_HOME", found->second.string());
  return found->second;
}

void set_per_perch(benchmark::State& state, int perches) {
  state.counters["perches"] = perches;
  state.counters["per_perch"] = benchmark::Counter(
      perches, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DoctorResult(benchmark::State& state) {
  const int perches = static_cast<int>(state.range(0));
  owlery_home(perches);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto outcome = kiv::doctor_result(false);
    rows = outcome.checks.size();
    benchmark::DoNotOptimize(outcome);
  }
  if (rows != 6) state.SkipWithError("expected the six summary rows");
  set_per_perch(state, perches);
}
BENCHMARK(BM_DoctorResult)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor: list the owlery and, for every perch, what measuring its spool
// costs at the least: open, the two pragmas, the CREATE and the two ALTERs of
// every spool open, the two counting queries, close.
void BM_SpoolFloor(benchmark::State& state) {
  const int perches = static_cast<int>(state.range(0));
  const auto owlery = kiv::names::owlery(owlery_home(perches));
  std::int64_t messages = 0;
  for (auto _ : state) {
    for (const auto& entry : std::filesystem::directory_iterator(owlery)) {
      if (!entry.is_directory()) continue;
      if (sqlite3* db = floor_open(kiv::names::spool(entry.path()), kiv::kSpoolSchema)) {
        exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
        exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
        messages += query_int64(db, "SELECT COUNT(*) FROM messages");
        messages += query_int64(db, "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
        sqlite3_close(db);
      }
    }
  }
  benchmark::DoNotOptimize(messages);
  set_per_perch(state, perches);
}
BENCHMARK(BM_SpoolFloor)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
