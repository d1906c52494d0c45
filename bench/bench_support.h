// Shared by the benchmarks: a private home for the whole run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace kiv::bench {

// Makes a fresh temporary directory, points KIV_HOME at it (and unsets
// LOCALAPPDATA and USERPROFILE) for the rest of the process, and removes it
// at exit. Returns the home.
std::filesystem::path use_private_home(const std::string& name);

// The median of `values`; 0 for none.
double median(std::vector<double> values);

// The floors' bare SQLite calls. The stores' open flags: read-write, created
// when missing, URI names, no mutex.
extern const int kSqliteFlags;

// Runs SQL text without parameters; true on success.
bool exec(sqlite3* db, const char* sql);

// What every store open does, on the C library: open, busy timeout, the
// journal-mode read and a switch to WAL only when not WAL yet, the CREATE.
// Returns the open handle (the caller closes it), or null on failure.
sqlite3* floor_open(const std::filesystem::path& file, const char* schema);

// Column 0 of the first row of `sql` as a 64-bit integer; -1 on failure.
std::int64_t query_int64(sqlite3* db, const char* sql);

// Runs `ours` and `floor` once each per iteration, swapping their order every
// time so that neither always meets the warmer cache. The benchmark's time is
// ours; the counters give both medians (microseconds) and their ratio.
// `prepare`, when given, runs untimed before each of the two (to put back
// what the operation used up).
template <class Ours, class Floor, class Prepare = bool (*)()>
void run_paired(
    benchmark::State& state, Ours ours, Floor floor, Prepare prepare = [] { return true; }) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours_times, floor_times;
  bool ok = true;
  auto timed = [&ok, &prepare](auto& operation) {
    ok = prepare() && ok;
    auto start = Clock::now();
    ok = operation() && ok;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  bool ours_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (ours_first) {
      a = timed(ours);
      b = timed(floor);
    } else {
      b = timed(floor);
      a = timed(ours);
    }
    ours_first = !ours_first;
    state.SetIterationTime(a);
    ours_times.push_back(a);
    floor_times.push_back(b);
  }
  if (!ok) state.SkipWithError("an operation failed");
  const double ours_median = median(ours_times);
  const double floor_median = median(floor_times);
  state.counters["ours_us"] = ours_median * 1e6;
  state.counters["floor_us"] = floor_median * 1e6;
  state.counters["ratio"] = floor_median > 0 ? ours_median / floor_median : 0;
}

}  // namespace kiv::bench
