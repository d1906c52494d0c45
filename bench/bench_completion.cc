// The completion listing over owleries of 1,000 and 10,000 perches without
// spools: what TAB costs on a large owlery. The floor is a bare directory
// listing of the same owlery that also looks for each perch's ready marker.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>

#include "bench_support.h"
#include "common/owlery/names.h"
#include "common/platform/environment.h"
#include "owl/completion.h"
#include "support/perch_builder.h"

namespace {

// An owlery of `perches` perches with metadata, every other one ready, and no
// spool at all. Made once per size; named by KIV_HOME when this returns.
std::filesystem::path owlery_home(int perches) {
  static std::map<int, std::filesystem::path> homes;
  auto found = homes.find(perches);
  if (found == homes.end()) {
    const auto home = kiv::bench::use_private_home("completion-" + std::to_string(perches));
    const auto owlery = kiv::names::owlery(home);
    for (int i = 0; i < perches; ++i) {
      kiv::testing::PerchBuilder perch(owlery, "owl" + std::to_string(100000 + i));
      perch.owned_by("1", "listener");
      if (i % 2 == 0) perch.ready();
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

void BM_CompletionIds(benchmark::State& state) {
  const int perches = static_cast<int>(state.range(0));
  owlery_home(perches);
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto ids = kiv::completion_ids();
    listed = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  if (listed != static_cast<std::size_t>(perches)) state.SkipWithError("not every perch listed");
  set_per_perch(state, perches);
}
BENCHMARK(BM_CompletionIds)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the owlery's directories and a stat of each one's ready marker.
void BM_CompletionFloor(benchmark::State& state) {
  const int perches = static_cast<int>(state.range(0));
  const auto owlery = kiv::names::owlery(owlery_home(perches));
  std::size_t ready = 0;
  for (auto _ : state) {
    for (const auto& entry : std::filesystem::directory_iterator(owlery)) {
      if (!entry.is_directory()) continue;
      std::error_code error;
      if (std::filesystem::exists(kiv::names::ready(entry.path()), error)) ++ready;
    }
  }
  benchmark::DoNotOptimize(ready);
  set_per_perch(state, perches);
}
BENCHMARK(BM_CompletionFloor)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
