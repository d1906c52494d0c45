// A running `owl listen` (the built program, as a child) as the receiver:
// messages per second from send_result beside a floor of bare calls doing
// the same registry lookup, liveness read and connect-write-close (without,
// and with, the half-close and wait for the listener's end of stream that
// tells a send its frame was read), the same for the frame alone over a
// fresh connection, and the latency from send_result to the line the
// listener prints (median and 99th percentile).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "common/platform/socket.h"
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

// Keeps a listener's output read on a thread of its own, so that its
// printing never holds it up, and counts the lines.
class OutputDrain final {
 public:
  explicit OutputDrain(Listener& listener)
      : thread_([this, &listener] {
          while (!done_) {
            if (listener.program().read_line(std::chrono::milliseconds(100))) ++lines_;
          }
        }) {}
  ~OutputDrain() { stop(); }
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

  // True once `count` lines have been read, false after 30 s without; the
  // thread is stopped either way.
  bool wait_for(std::int64_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (lines_ < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    return lines_ == count;
  }

 private:
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> lines_{0};
  std::thread thread_;
};

// The floor: what any client must do to hand one frame to the listener;
// with `confirm`, also what it must do to learn that the listener read it:
// end its side, then wait for the listener's end of stream.
bool bare_connect_write_close(std::uint16_t port, const std::string& frame, bool confirm) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  if (ok && confirm) {
    pollfd end{fd, POLLIN, 0};
    char byte = 0;
    ok = ::shutdown(fd, SHUT_WR) == 0 && ::poll(&end, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
  }
  ::close(fd);
  return ok;
}

// The floor of the whole send: the same registry lookup (address and pid),
// the same liveness read (the ready marker, the perch's "info.json" and the
// pid's existence, of the owl and of the registered process), then
// connect-write-close (with the wait for the end of stream when `confirm`),
// on bare calls.
bool bare_lookup_and_send(const std::filesystem::path& owlery, const std::string& frame,
                          bool confirm) {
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
                                  frame, confirm);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Throughput: each iteration sends one message with send_result and one
// with the bare floor (lookup, liveness, connect-write-close; with argument
// 1 also the half-close and the wait for the listener's end of stream), in
// alternating order; a thread keeps the listener's output drained so that
// its printing never holds it up.
void BM_SendToListenerBesideFloor(benchmark::State& state) {
  const bool confirm = state.range(0) != 0;
  const auto home = kiv::bench::use_private_home("bench-listen");
  Listener listener(home);
  if (listener.port() == 0) {
    state.SkipWithError("owl listen did not start");
    return;
  }
  OutputDrain drain(listener);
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
        return bare_lookup_and_send(owlery, frame, confirm);
      });
  // Every message reached the listener's output.
  if (!drain.wait_for(sent)) state.SkipWithError("the listener printed fewer lines than were sent");
  const double ours = state.counters["ours_us"];
  const double floor = state.counters["floor_us"];
  state.counters["ours_msgs_per_s"] = ours > 0 ? 1e6 / ours : 0;
  state.counters["floor_msgs_per_s"] = floor > 0 ? 1e6 / floor : 0;
}
BENCHMARK(BM_SendToListenerBesideFloor)
    ->ArgName("floor_confirms")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

// The confirmation alone: one frame handed to the listener over a fresh
// connection, without the registry and the liveness read. Ours is
// connect_tcp, write_message_frame and close, with argument 1 also
// finish_sending (the wait a send makes); the floor the same on bare calls.
void BM_FrameToListenerBesideFloor(benchmark::State& state) {
  const bool confirm = state.range(0) != 0;
  const auto home = kiv::bench::use_private_home("bench-listen-frame");
  Listener listener(home);
  if (listener.port() == 0) {
    state.SkipWithError("owl listen did not start");
    return;
  }
  OutputDrain drain(listener);
  const std::string frame = kiv::testing::frame_bytes(kiv::message_frame_text(kSender, kBody));
  const auto address =
      kiv::platform::parse_socket_address("127.0.0.1:" + std::to_string(listener.port()));
  std::int64_t sent = 0;
  kiv::bench::run_paired(
      state,
      [&] {
        ++sent;
        auto stream = kiv::platform::connect_tcp(*address, std::chrono::seconds(2));
        if (!stream || !kiv::write_message_frame(*stream, kSender, kBody)) return false;
        return !confirm ||
               stream->finish_sending(std::chrono::seconds(2)) == kiv::platform::PeerEnd::Closed;
      },
      [&] {
        ++sent;
        return bare_connect_write_close(listener.port(), frame, confirm);
      });
  if (!drain.wait_for(sent)) state.SkipWithError("the listener printed fewer lines than were sent");
}
BENCHMARK(BM_FrameToListenerBesideFloor)
    ->ArgName("confirm")
    ->Arg(0)
    ->Arg(1)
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
