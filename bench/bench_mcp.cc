// The owl mcp server: a send tool call's round trip through a running
// server (a child on pipes) beside the same send_result called in process,
// and the server's own work (JSON in, the command, JSON out) without the
// pipes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "owl/mcp/server.h"
#include "owl/send.h"
#include "support/perch_builder.h"

namespace {

using kiv::bench::run_paired;

constexpr const char* kTarget = "quiet";
constexpr const char* kSender = "bench";
constexpr const char* kBody = "a message of ordinary length, about one sentence long";

const std::string kCall =
    std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send",)") +
    R"("arguments":{"target":"quiet","body":")" + kBody + R"("}}})";

void make_target() {
  static const bool made = [] {
    const auto home = kiv::bench::use_private_home("mcp");
    kiv::testing::PerchBuilder(home / "owlery", kTarget);
    return true;
  }();
  (void)made;
}

// `owl mcp --id bench` on two pipes, past its handshake; ended by closing
// its input, then reaped.
class ServerChild final {
 public:
  ServerChild() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[0]);
      close(to_child[1]);
      close(from_child[0]);
      close(from_child[1]);
      execl(OWL_BINARY, OWL_BINARY, "mcp", "--id", kSender, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    ok_ = in_ != nullptr && out_ != nullptr &&
          round_trip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                     R"({"protocolVersion":"2025-11-25","capabilities":{},)"
                     R"("clientInfo":{"name":"bench","version":"1"}}})")
                  .find("protocolVersion") != std::string::npos;
    if (ok_) ok_ = write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~ServerChild() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  bool ok() const { return ok_; }

  // Writes one request line and reads the one response line.
  std::string round_trip(const std::string& request) {
    if (!write_line(request)) return {};
    std::string line;
    for (int c; (c = std::getc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }

 private:
  bool write_line(const std::string& line) {
    return std::fwrite(line.data(), 1, line.size(), in_) == line.size() &&
           std::fputc('\n', in_) != EOF && std::fflush(in_) == 0;
  }

  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  bool ok_ = false;
};

bool queued(const std::string& line) {
  return line.find(R"("structuredContent":{"target":"quiet","status":"queued","queued":true})") !=
         std::string::npos;
}

bool send_in_process() {
  auto result = kiv::send_result(kTarget, kSender, kBody);
  return result && result->status == kiv::SendStatus::Queued;
}

// A send tool call through the running server, beside send_result in this
// process (the floor): the difference is the JSON work and the two pipes.
void BM_SendToolCallThroughServer(benchmark::State& state) {
  make_target();
  ServerChild server;
  if (!server.ok()) {
    state.SkipWithError("owl mcp did not start");
    return;
  }
  run_paired(
      state, [&] { return queued(server.round_trip(kCall)); }, send_in_process);
}
BENCHMARK(BM_SendToolCallThroughServer)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

// The server's handling of the same line in this process (parse, check,
// send_result, the response text), beside send_result alone: the JSON work.
void BM_SendToolCallInProcess(benchmark::State& state) {
  make_target();
  kiv::mcp::ServerOptions options;
  options.context.caller = [] { return kiv::mcp::Caller{std::string(kSender), {}}; };
  kiv::mcp::Server server(std::move(options));
  server.handle(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  run_paired(
      state,
      [&] {
        auto reply = server.handle(kCall);
        return reply && queued(*reply);
      },
      send_in_process);
}
BENCHMARK(BM_SendToolCallInProcess)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// A request line parsed within the server's depth and value bounds, beside
// the library's own unbounded parse of the same line (the floor): the cost
// of counting. Arg: the body's length in bytes.
void BM_ParseRequestBounded(benchmark::State& state) {
  const std::string line =
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send",)") +
      R"("arguments":{"target":"quiet","body":")" +
      std::string(static_cast<std::size_t>(state.range(0)), 'x') + R"("}}})";
  run_paired(
      state,
      [&] {
        auto parsed = kiv::parse_bounded_json<kiv::mcp::Json>(line, kiv::mcp::kRequestLimits);
        benchmark::DoNotOptimize(parsed);
        return parsed.has_value();
      },
      [&] {
        auto parsed = kiv::mcp::Json::parse(line, nullptr, false);
        benchmark::DoNotOptimize(parsed);
        return !parsed.is_discarded();
      });
}
BENCHMARK(BM_ParseRequestBounded)
    ->Arg(64)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
