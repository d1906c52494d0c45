// `owl hook prompt` as the host runs it, a whole process each time: with no
// mail (the path before every prompt of every session) beside a C program
// doing the same existence check, and with 100 messages waiting. Beside
// them, `owl --version` and an empty C program show what process start,
// dynamic loading and static initialisation cost alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/owlery/names.h"
#include "support/perch_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* kInput =
    R"({"session_id":"3f0c1c2e-5b7a-4d2e-9a51-2c8f0e6d4b1a","transcript_path":"/home/u/.claude/)"
    R"(projects/p/3f0c.jsonl","cwd":"/home/u/p","permission_mode":"default",)"
    R"("hook_event_name":"UserPromptSubmit","prompt":"Please run the tests again"})";

// One run of `argv` with `input` on standard input and standard output
// thrown away: its wall time and the CPU time (user + system) it used.
struct Cost {
  double wall = 0;
  double cpu = 0;
  bool ok = false;
};

double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

Cost run(const std::vector<std::string>& args, const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const double cpu_before = children_cpu();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (spawned != 0) {
    ::close(in[1]);
    return {};
  }
  const bool written =
      ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu = children_cpu() - cpu_before;
  cost.ok = written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return cost;
}

// Runs ours and the floor alternately (the order swapped each time); the
// benchmark's time is ours; counters give the medians of both (wall and
// CPU, microseconds) and their ratios.
void paired(benchmark::State& state, const std::vector<std::string>& ours,
            const std::vector<std::string>& floor, const std::string& input) {
  std::vector<double> ours_wall, floor_wall, ours_cpu, floor_cpu;
  bool ok = true;
  bool ours_first = true;
  for (auto _ : state) {
    Cost a, b;
    if (ours_first) {
      a = run(ours, input);
      b = run(floor, input);
    } else {
      b = run(floor, input);
      a = run(ours, input);
    }
    ours_first = !ours_first;
    ok = ok && a.ok && b.ok;
    state.SetIterationTime(a.wall);
    ours_wall.push_back(a.wall);
    floor_wall.push_back(b.wall);
    ours_cpu.push_back(a.cpu);
    floor_cpu.push_back(b.cpu);
  }
  if (!ok) state.SkipWithError("a run failed");
  using kiv::bench::median;
  state.counters["ours_us"] = median(ours_wall) * 1e6;
  state.counters["floor_us"] = median(floor_wall) * 1e6;
  state.counters["ratio"] = median(ours_wall) / median(floor_wall);
  state.counters["ours_cpu_us"] = median(ours_cpu) * 1e6;
  state.counters["floor_cpu_us"] = median(floor_cpu) * 1e6;
  state.counters["cpu_ratio"] = median(floor_cpu) > 0 ? median(ours_cpu) / median(floor_cpu) : 0;
}

// The owl program measured: the build's own, or another build's given in
// KIV_BENCH_OWL (to set two builds side by side on one machine).
const std::string& owl() {
  static const std::string path = [] {
    const char* other = std::getenv("KIV_BENCH_OWL");
    return std::string(other != nullptr && *other != '\0' ? other : OWL_BINARY);
  }();
  return path;
}

// A home whose session cache maps the input's session to the live owl
// "ann"; no mail.
fs::path& home() {
  static fs::path path = [] {
    const fs::path made = kiv::bench::use_private_home("hooks");
    const fs::path owlery = kiv::names::owlery(made);
    kiv::testing::PerchBuilder(owlery, "ann").live("live").ready();
    std::ofstream(kiv::names::session_cache(owlery))
        << "0000-other\tbob\n3f0c1c2e-5b7a-4d2e-9a51-2c8f0e6d4b1a\tann\n";
    return made;
  }();
  return path;
}

void BM_HookPromptNoMail(benchmark::State& state) {
  (void)home();
  paired(state, {owl(), "hook", "prompt"}, {HOOK_FLOOR_BINARY}, kInput);
}
BENCHMARK(BM_HookPromptNoMail)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same beside the floor linked statically: what is left once both
// programs are spared the dynamic loader.
void BM_HookPromptNoMailStaticFloor(benchmark::State& state) {
  (void)home();
  paired(state, {owl(), "hook", "prompt"}, {HOOK_FLOOR_STATIC_BINARY}, kInput);
}
BENCHMARK(BM_HookPromptNoMailStaticFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What any run of the program costs before it does anything.
void BM_OwlVersion(benchmark::State& state) {
  (void)home();
  paired(state, {owl(), "--version"}, {EMPTY_FLOOR_BINARY}, "");
}
BENCHMARK(BM_OwlVersion)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HookPromptHundredMessages(benchmark::State& state) {
  const fs::path perch = kiv::names::owlery(home()) / "ann";
  std::vector<double> cpu;
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    kiv::testing::PerchBuilder(perch).messages(100, 200);
    std::ofstream(kiv::names::has_messages(perch)).flush();
    state.ResumeTiming();
    const Cost cost = run({owl(), "hook", "prompt"}, kInput);
    ok = ok && cost.ok;
    state.SetIterationTime(cost.wall);
    cpu.push_back(cost.cpu);
  }
  if (!ok) state.SkipWithError("a run failed");
  state.counters["cpu_us"] = kiv::bench::median(cpu) * 1e6;
}
BENCHMARK(BM_HookPromptHundredMessages)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
