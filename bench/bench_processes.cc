// Whole owl processes beside C programs doing the same system and SQLite
// calls (process_floor.c), run alternately, each a process of its own: a
// send into a spool, owl inbox --take of 10,000 small messages and of 64
// messages of 1 MiB, and owl list. Counters give the medians of both wall
// times and their ratio. (A spawned child's peak memory as wait4 reports it
// starts from its parent's, so memory is measured from outside.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/owlery/names.h"
#include "common/spool/spool.h"
#include "support/perch_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  double wall = 0;
  bool ok = false;
};

// One run of `args`, standard input empty and both outputs thrown away.
Run run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run result;
  result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// Ours and the floor alternately, the order swapped each time; `prepare`
// runs untimed before each.
template <class Prepare>
void paired(benchmark::State& state, const std::vector<std::string>& ours,
            const std::vector<std::string>& floor, Prepare prepare) {
  std::vector<double> ours_wall, floor_wall;
  bool ok = true;
  bool ours_first = true;
  const auto timed = [&](const std::vector<std::string>& args) {
    ok = prepare() && ok;
    const Run result = run(args);
    ok = ok && result.ok;
    return result;
  };
  for (auto _ : state) {
    Run a, b;
    if (ours_first) {
      a = timed(ours);
      b = timed(floor);
    } else {
      b = timed(floor);
      a = timed(ours);
    }
    ours_first = !ours_first;
    state.SetIterationTime(a.wall);
    ours_wall.push_back(a.wall);
    floor_wall.push_back(b.wall);
  }
  if (!ok) state.SkipWithError("a run failed");
  using kiv::bench::median;
  state.counters["ours_us"] = median(ours_wall) * 1e6;
  state.counters["floor_us"] = median(floor_wall) * 1e6;
  state.counters["ratio"] = median(ours_wall) / median(floor_wall);
}

bool nothing() { return true; }

// The owl program measured: the build's own, or another build's given in
// KIV_BENCH_OWL (to set two builds side by side on one machine).
std::string owl() {
  const char* other = std::getenv("KIV_BENCH_OWL");
  return other != nullptr && *other != '\0' ? other : OWL_BINARY;
}

// The owlery of one benchmark, in a home of its own that KIV_HOME names.
fs::path owlery_for(const std::string& name) {
  static std::map<std::string, fs::path> homes;
  auto found = homes.find(name);
  if (found == homes.end()) {
    found = homes.emplace(name, kiv::bench::use_private_home("processes-" + name)).first;
  }
  ::setenv("KIV_HOME", found->second.c_str(), 1);
  const fs::path owlery = kiv::names::owlery(found->second);
  fs::create_directories(owlery);
  return owlery;
}

void BM_SendIntoSpool(benchmark::State& state) {
  const fs::path owlery = owlery_for("send");
  kiv::testing::PerchBuilder(owlery, "quiet");
  kiv::testing::PerchBuilder(owlery, "quiet-floor");
  paired(state, {owl(), "send", "quiet", "hello there, how is the weather?", "--from", "alice"},
         {PROCESS_FLOOR_BINARY, "send", owlery.string(), "quiet-floor", "alice",
          "hello there, how is the weather?"},
         nothing);
}
BENCHMARK(BM_SendIntoSpool)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Args: the number of messages and the length of each.
void BM_InboxTake(benchmark::State& state) {
  const std::string id =
      "inbox-" + std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
  const fs::path owlery = owlery_for(id);
  if (!fs::exists(kiv::names::spool(owlery / id))) {
    kiv::testing::PerchBuilder(owlery, id).messages(state.range(0), state.range(1));
  }
  const fs::path spool = kiv::names::spool(owlery / id);
  const auto reset = [&] {
    sqlite3* db = kiv::bench::floor_open(spool, kiv::kSpoolSchema);
    const bool ok = db != nullptr && kiv::bench::exec(db, "UPDATE messages SET delivered = 0");
    sqlite3_close(db);
    std::ofstream(kiv::names::has_messages(owlery / id), std::ios::trunc);
    return ok;
  };
  paired(state, {owl(), "inbox", id, "--take"}, {PROCESS_FLOOR_BINARY, "take", owlery.string(), id},
         reset);
}
BENCHMARK(BM_InboxTake)
    ->Args({10000, 100})
    ->Args({64, 1 << 20})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// Arg: the number of perches, each with three pending messages; half of
// them ready.
void BM_List(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const fs::path owlery = owlery_for("list-" + std::to_string(count));
  if (!fs::exists(owlery / "owl-00000")) {
    for (std::int64_t i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "owl-%05lld", static_cast<long long>(i));
      kiv::testing::PerchBuilder perch(owlery, name);
      if (i % 2 == 0) perch.ready();
      perch.live(i % 4 == 0 ? "live" : "listener").messages(3, 20);
    }
  }
  paired(state, {owl(), "list"}, {PROCESS_FLOOR_BINARY, "list", owlery.string()}, nothing);
}
BENCHMARK(BM_List)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
