// The idle waiter, `owl hook idle`, as the host runs it (a process of its
// own): how long from a message sent to the waiter's exit with the text, beside
// a floor that waits for the same marker with a bare inotify watch in this
// process; and the CPU a waiter uses while nothing happens, beside zero.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/owlery/names.h"
#include "common/owlery/owlery.h"
#include "common/spool/consumer.h"
#include "common/spool/spool.h"
#include "common/text/text.h"
#include "support/perch_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kSession = "5d1e2c3b-1111-4a2e-9a51-2c8f0e6d4b1a";

// A home with the live session "ann" of this process (as its host).
fs::path& perch_dir() {
  static fs::path path = [] {
    const fs::path home = kiv::bench::use_private_home("wake");
    const fs::path owlery = kiv::names::owlery(home);
    kiv::testing::PerchBuilder perch(owlery, "ann");
    perch.info("{\"owl_id\":\"ann\",\"started\":\"" +
               kiv::iso8601_utc(std::chrono::system_clock::now()) +
               "\",\"mode\":\"hook\",\"pid\":" + std::to_string(::getpid()) + ",\"session_id\":\"" +
               kSession + "\",\"state\":\"live\"}\n");
    perch.ready();
    std::ofstream(kiv::names::session_cache(owlery)) << kSession << "\tann\n";
    return perch.dir();
  }();
  return path;
}

kiv::Perch perch() { return *kiv::Perch::named(kiv::Owlery(perch_dir().parent_path()), "ann"); }

// A running waiter: its pid and the read end of its standard error.
struct Waiter {
  pid_t pid = -1;
  int err = -1;
};

Waiter start_waiter() {
  int in[2], err[2];
  if (::pipe(in) != 0 || ::pipe(err) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string owl = OWL_BINARY;
  std::string hook = "hook", idle = "idle";
  char* argv[] = {owl.data(), hook.data(), idle.data(), nullptr};
  Waiter waiter;
  const int spawned = ::posix_spawn(&waiter.pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(err[0]);
    return {};
  }
  const std::string input = std::string("{\"session_id\":\"") + kSession + "\"}";
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  waiter.err = err[0];
  return waiter;
}

// Waits (untimed) until the waiter stands: its marker raised.
bool standing() {
  const fs::path marker = kiv::names::idle_ready(perch_dir());
  for (int i = 0; i < 20000; ++i) {
    if (fs::exists(marker)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Reads the waiter's standard error to its end and reaps it; true when it
// woke with the message.
bool woke_with(const Waiter& waiter, const std::string& body) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(waiter.err, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(waiter.err);
  int status = 0;
  ::waitpid(waiter.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 2 && text.find(body) != std::string::npos;
}

// The floor: the same send, then a bare inotify wait for ".has-messages".
bool floor_wake() {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  (void)::inotify_add_watch(fd, perch_dir().c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
  bool seen = false;
  const bool sent = kiv::enqueue_message(perch(), "bob", "floor").has_value();
  alignas(inotify_event) char buffer[4096];
  while (sent && !seen) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string(event->name) == ".has-messages") seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return seen;
}

// Puts back what a wake used up: no mail, no marker, no counted wakes (as
// the user's prompt would).
void reset() {
  (void)kiv::take_pending_messages(perch());
  fs::remove(kiv::names::idle_wakes(perch_dir()));
  fs::remove(kiv::names::idle_ready(perch_dir()));
  fs::remove(kiv::names::has_messages(perch_dir()));
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void BM_WakeLatency(benchmark::State& state) {
  (void)perch_dir();
  std::vector<double> ours, floor;
  bool ok = true;
  for (auto _ : state) {
    reset();
    const Waiter waiter = start_waiter();
    ok = waiter.pid > 0 && standing() && ok;
    const auto start = Clock::now();
    ok = kiv::enqueue_message(perch(), "bob", "wake up").has_value() && ok;
    ok = woke_with(waiter, "wake up") && ok;
    const double ours_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(ours_seconds);
    ours.push_back(ours_seconds);

    reset();
    const auto floor_start = Clock::now();
    ok = floor_wake() && ok;
    floor.push_back(std::chrono::duration<double>(Clock::now() - floor_start).count());
  }
  reset();
  if (!ok) state.SkipWithError("a wake failed");
  state.counters["ours_median_us"] = percentile(ours, 0.5) * 1e6;
  state.counters["ours_p99_us"] = percentile(ours, 0.99) * 1e6;
  state.counters["floor_median_us"] = percentile(floor, 0.5) * 1e6;
  state.counters["floor_p99_us"] = percentile(floor, 0.99) * 1e6;
}
BENCHMARK(BM_WakeLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// User + system CPU of process `pid` in seconds, from /proc; -1 when unknown.
double cpu_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // Fields 14 and 15 of the whole line (utime, stime) are 12 and 13 here.
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// A waiter left alone for `seconds` (the argument) with nothing to do.
void BM_WaiterCpuWhileIdle(benchmark::State& state) {
  (void)perch_dir();
  const auto seconds = std::chrono::seconds(state.range(0));
  double used = 0;
  bool ok = true;
  for (auto _ : state) {
    reset();
    const Waiter waiter = start_waiter();
    ok = waiter.pid > 0 && standing() && ok;
    const double before = cpu_of(waiter.pid);
    std::this_thread::sleep_for(seconds);
    const double after = cpu_of(waiter.pid);
    ok = before >= 0 && after >= 0 && ok;
    used = after - before;
    // Ended as the user's prompt ends it.
    fs::remove(kiv::names::idle_ready(perch_dir()));
    ::close(waiter.err);
    int status = 0;
    ::waitpid(waiter.pid, &status, 0);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    state.SetIterationTime(static_cast<double>(seconds.count()));
  }
  reset();
  if (!ok) state.SkipWithError("the waiter failed");
  state.counters["waiter_cpu_ms"] = used * 1e3;
  state.counters["floor_cpu_ms"] = 0;  // a process asleep on a notice uses none
  state.counters["waited_s"] = static_cast<double>(seconds.count());
}
BENCHMARK(BM_WaiterCpuWhileIdle)
    ->Arg(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
