// A running `owl listen` (the built program, as a child) as the receiver:
// messages per second from send_result beside a bare connect-write-close
// floor to the same listener, and the latency from send_result to the line
// the listener prints (median and 99th percentile).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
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

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Throughput: each iteration sends one message with send_result and one
// with the bare floor, in alternating order; a thread keeps the listener's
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
        return bare_connect_write_close(listener.port(), frame);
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
