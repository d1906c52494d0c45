// A running `owl listen` (the built program, as a child) as the receiver:
// messages per second from send_result beside a floor of bare calls doing
// the same registry lookup, liveness read and connect-write-close, and the latency from send_result
// to the line the listener prints (median and 99th percentile).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/owlery/names.h"
#include "common/registry/registry.h"
#include "owl/send.h"
#include "support/frames.h"
#include "support/program_run.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOwlId = "bench-listener";
constexpr const char* kSender = "alice";
constexpr const char* kBody = "hello there, how is the weather?";

// The listener of one benchmark: started on the private home, its first
// line read for the port; interrupted when the benchmark ends.
class Listener final {
 public:
  explicit Listener(const std::filesystem::path& home)
      : program_(kiv::testing::owl_spec(OWL_BINARY, home.string(), {"listen", kOwlId})) {
    // "Listening as ID on 127.0.0.1:PORT (Ctrl-C to stop)."
    const auto line = program_.read_line(std::chrono::seconds(30));
    const std::size_t colon = line ? line->rfind(':') : std::string::npos;
    if (colon != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(line->substr(colon + 1)));
    }
  }
  ~Listener() {
    program_.interrupt();
    (void)program_.wait_exit(std::chrono::seconds(10));
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  kiv::testing::RunningProgram& program() { return program_; }
  std::uint16_t port() const { return port_; }  // 0 when it did not start

 private:
  kiv::testing::RunningProgram program_;
  std::uint16_t port_ = 0;
};

// The floor: what any client must do to hand one frame to the listener.
bool bare_connect_write_close(std::uint16_t port, const std::string& frame) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  ::close(fd);
  return ok;
}

// The floor of the whole send: the same registry lookup (address and pid),
// the same liveness read (the ready marker, the perch's "info.json" and the
// pid's existence, of the owl and of the registered process), then
// connect-write-close, on bare calls.
bool bare_lookup_and_send(const std::filesystem::path& owlery, const std::string& frame) {
  const std::filesystem::path perch = owlery / kOwlId;
  struct stat ready {};
  if (::stat(kiv::names::ready(perch).c_str(), &ready) != 0) return false;
  std::ifstream info(kiv::names::info_json(perch), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
  const std::size_t at = text.find("\"pid\":");
  if (at == std::string::npos) return false;
  const auto owner = static_cast<pid_t>(std::strtol(text.c_str() + at + 6, nullptr, 10));
  if (::kill(owner, 0) != 0) return false;

  sqlite3* registry = kiv::bench::floor_open(kiv::names::registry(owlery), kiv::kRegistrySchema);
  if (registry == nullptr) return false;
  sqlite3_stmt* lookup = nullptr;
  std::string address;
  std::int64_t pid = 0;
  bool ok = sqlite3_prepare_v2(registry, "SELECT address, pid FROM agents WHERE id = ?1", -1,
                               &lookup, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(lookup, 1, kOwlId, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(lookup) == SQLITE_ROW;
  if (ok) {
    address = reinterpret_cast<const char*>(sqlite3_column_text(lookup, 0));
    pid = sqlite3_column_int64(lookup, 1);
  }
  sqlite3_finalize(lookup);
  sqlite3_close(registry);
  if (!ok || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  return bare_connect_write_close(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))),
                                  frame);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Throughput: each iteration sends one message with send_result and one
// with the bare floor (lookup, liveness, connect-write-close), in
// alternating order; a thread keeps the listener's
// output drained so that its printing never holds it up.
void BM_SendToListenerBesideFloor(benchmark::State& state) {
  const auto home = kiv::bench::use_private_home("bench-listen");
  Listener listener(home);
  if (listener.port() == 0) {
    state.SkipWithError("owl listen did not start");
    return;
  }
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> lines{0};
  std::thread drain([&] {
    while (!done) {
      if (listener.program().read_line(std::chrono::milliseconds(100))) ++lines;
    }
  });
  const std::string frame = kiv::testing::frame_bytes(kiv::message_frame_text(kSender, kBody));
  const std::filesystem::path owlery = kiv::names::owlery(home);
  std::int64_t sent = 0;
  kiv::bench::run_paired(
      state,
      [&] {
        auto result = kiv::send_result(kOwlId, kSender, kBody);
        ++sent;
        return result.has_value() && result->status == kiv::SendStatus::Sent;
      },
      [&] {
        ++sent;
        return bare_lookup_and_send(owlery, frame);
      });
  // Every message reached the listener's output.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (lines < sent && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done = true;
  drain.join();
  if (lines != sent) state.SkipWithError("the listener printed fewer lines than were sent");
  const double ours = state.counters["ours_us"];
  const double floor = state.counters["floor_us"];
  state.counters["ours_msgs_per_s"] = ours > 0 ? 1e6 / ours : 0;
  state.counters["floor_msgs_per_s"] = floor > 0 ? 1e6 / floor : 0;
}
BENCHMARK(BM_SendToListenerBesideFloor)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

// Latency: from the call of send_result to the listener's printed line
// arriving on its standard output; median and 99th percentile.
void BM_SendToPrintedLine(benchmark::State& state) {
  const auto home = kiv::bench::use_private_home("bench-listen-latency");
  Listener listener(home);
  if (listener.port() == 0) {
    state.SkipWithError("owl listen did not start");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = kiv::send_result(kOwlId, kSender, kBody);
    const auto line = listener.program().read_line(std::chrono::seconds(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.has_value() || !line) {
      state.SkipWithError("a message did not arrive");
      break;
    }
    state.SetIterationTime(seconds);
    times.push_back(seconds);
  }
  state.counters["median_us"] = kiv::bench::median(times) * 1e6;
  state.counters["p99_us"] = percentile(times, 0.99) * 1e6;
}
BENCHMARK(BM_SendToPrintedLine)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
