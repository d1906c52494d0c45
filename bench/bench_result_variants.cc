// The whole verification program as a process, on a fresh home each run: its
// wall time. The floor is the same program selecting no case, which costs
// the process start and the runner alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "common/platform/environment.h"

namespace {

std::filesystem::path& program() {
  static std::filesystem::path path;
  return path;
}

// Runs the program with `args` on a fresh home under `scratch`, timing the
// run alone. Output goes to a file, so the console costs nothing.
void run_program(benchmark::State& state, const std::string& args) {
  const auto scratch = kiv::bench::use_private_home("variants");
  const auto output = scratch / "output.txt";
  // Built up by appending: g++ 12 misreads a chain of + on strings here.
  std::string command = "\"";
  command += program().string();
  command += "\" ";
  command += args;
  command += " > \"";
  command += output.string();
  command += "\" 2>&1";
  int run = 0;
  for (auto _ : state) {
    const auto home = scratch / ("home-" + std::to_string(run++));
    std::filesystem::create_directories(home);
    kiv::platform::set_env("KIV_HOME", home.string());
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    std::filesystem::remove_all(home);
    if (status != 0) {
      state.SkipWithError("result_variants did not exit 0");
      break;
    }
  }
}

void BM_ResultVariantsAllCases(benchmark::State& state) { run_program(state, ""); }
BENCHMARK(BM_ResultVariantsAllCases)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResultVariantsNoCase(benchmark::State& state) {
  run_program(state, "no-case-has-this-name");
}
BENCHMARK(BM_ResultVariantsNoCase)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The program is built beside this benchmark.
  program() = std::filesystem::absolute(argv[0]).parent_path() / "result_variants";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!std::filesystem::exists(program())) {
    std::fprintf(stderr, "bench_result_variants: %s is not built\n", program().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
