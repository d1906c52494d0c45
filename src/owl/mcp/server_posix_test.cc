// The MCP server over real pipes, as a client drives it: calls that wait
// run beside other requests and can be cancelled; hostile lines cost
// bounded memory and the server goes on.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/spool/spool.h"
#include "owl/mcp/server.h"
#include "owl/mcp/server_test_requests.h"
#include "owl/ring.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv::mcp {
namespace {

using namespace std::chrono_literals;
using testing::HomeTest;

// A server serving on a thread of this test, through two pipes.
class PipedServer final {
 public:
  explicit PipedServer(std::optional<std::string> identity) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    to_server_ = in[1];
    from_server_ = out[0];
    server_in_ = fdopen(in[0], "rb");
    server_out_ = fdopen(out[1], "wb");
    err_ = std::tmpfile();
    ServerOptions options;
    options.context.caller = [identity] { return Caller{identity, identity ? "" : "none"}; };
    options.version = "1";
    thread_ = std::thread([this, options = std::move(options)]() mutable {
      status_ = serve(server_in_, server_out_, err_, std::move(options));
      std::fclose(server_out_);
    });
  }
  ~PipedServer() {
    close_input();
    if (thread_.joinable()) thread_.join();
    std::fclose(server_in_);
    std::fclose(err_);
    ::close(from_server_);
  }

  void write(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(to_server_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next response line, waiting up to `limit`; nothing when none came
  // (or the output ended).
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd fd{from_server_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(from_server_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void close_input() {
    if (to_server_ >= 0) ::close(to_server_);
    to_server_ = -1;
  }
  // Waits for serve() to return; its status.
  int join() {
    close_input();
    thread_.join();
    return status_;
  }

 private:
  int to_server_ = -1;
  int from_server_ = -1;
  std::FILE* server_in_ = nullptr;
  std::FILE* server_out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::string buffer_;
  std::thread thread_;
  int status_ = -1;
};

std::string id_of(const std::string& line) { return Json::parse(line).at("id").dump(); }

std::string ring_request(int id, int timeout_seconds) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"ring","arguments":{"target":"bob","body":"there?","timeout_seconds":)" +
         std::to_string(timeout_seconds) + "}}}";
}

std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

std::string cancel(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + R"(,"reason":"test"}})";
}

class ServerOverPipes : public HomeTest {
 protected:
  void SetUp() override {
    // bob is live (this test program holds his perch), so a ring to him
    // waits for the reply.
    testing::PerchBuilder(home_.owlery(), "bob").live("live").ready();
    testing::PerchBuilder(home_.owlery(), "alice");
  }
};

TEST_F(ServerOverPipes, PingIsAnsweredWhileARingWaits) {
  PipedServer server("alice");
  server.write(kInitialize);
  ASSERT_TRUE(server.read_line());
  server.write(ring_request(2, 600));
  server.write(ping(3));
  const auto first = server.read_line();
  ASSERT_TRUE(first) << "no answer to the ping while the ring waits";
  EXPECT_EQ(id_of(*first), "3") << *first;
  // The input ends: the waiting ring is cut short and still answered.
  server.close_input();
  const auto rung = server.read_line();
  ASSERT_TRUE(rung);
  EXPECT_EQ(id_of(*rung), "2");
  EXPECT_NE(rung->find("ring cancelled"), std::string::npos) << *rung;
  EXPECT_EQ(server.join(), 0);
}

TEST_F(ServerOverPipes, ACancelledCallGetsNoAnswerAndTakesNothing) {
  PipedServer server("alice");
  server.write(kInitialize);
  ASSERT_TRUE(server.read_line());
  server.write(ring_request(2, 600));
  server.write(cancel(2));
  // Answered after the cancellation was read, as the reader takes lines in
  // order: the ring has been asked to stop by now.
  server.write(ping(4));
  const auto pong = server.read_line();
  ASSERT_TRUE(pong);
  EXPECT_EQ(id_of(*pong), "4");
  // A reply that comes now is left for the next reader of the spool.
  const Perch alice = testing::perch_at(home_.owlery() / "alice");
  ASSERT_TRUE(enqueue_message(alice, "bob", "too late"));
  EXPECT_EQ(server.join(), 0);
  EXPECT_EQ(server.read_line(1s), std::nullopt) << "the cancelled ring was answered";
  EXPECT_EQ(pending_count(alice).value(), 1);
}

TEST_F(ServerOverPipes, ARingStopsWaitingWhenAskedTo) {
  std::stop_source stop;
  std::optional<Result<RingOutcome>> rung;
  std::thread ringing([&] {
    rung = ring_result("bob", "alice", "there?", std::chrono::seconds(600), stop.get_token());
  });
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  // A ring that ignored the request would hold this join for 600 s, past
  // the test's own time limit.
  ringing.join();
  ASSERT_TRUE(rung);
  ASSERT_FALSE(*rung);
  EXPECT_NE(rung->error().find("cancelled"), std::string::npos) << rung->error();
}

TEST_F(ServerOverPipes, CallsThatWaitBeyondTheirBoundAreRefusedAndPingStillPasses) {
  PipedServer server("alice");
  server.write(kInitialize);
  ASSERT_TRUE(server.read_line());
  for (std::size_t i = 0; i < kMaxWaitingCalls + 1; ++i) {
    server.write(ring_request(100 + static_cast<int>(i), 600));
  }
  server.write(ping(3));
  // The one over the bound is refused at once; the ping is answered.
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const auto line = server.read_line();
    ASSERT_TRUE(line);
    ids.push_back(id_of(*line));
    if (ids.back() != "3") {
      EXPECT_NE(line->find("busy"), std::string::npos) << *line;
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{std::to_string(100 + kMaxWaitingCalls), "3"}));
  EXPECT_EQ(server.join(), 0);
}

// One hostile line, `head`, then `unit` `count` times, then `tail`: written
// in pieces, so that the test never holds it whole and the server's peak
// is the server's own.
struct HostileLine;
void PrintTo(const HostileLine& c, std::ostream* out);

struct HostileLine {
  const char* name;
  std::string head;
  std::string unit;
  std::size_t count = 0;
  std::string tail;
};

void PrintTo(const HostileLine& c, std::ostream* out) { *out << c.name; }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

class HostileLines : public HomeTest, public ::testing::WithParamInterface<HostileLine> {};

TEST_P(HostileLines, AreRefusedInBoundedMemoryAndTheServerGoesOn) {
  const HostileLine& c = GetParam();
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // Served in a child of its own, so that its peak is its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(in[1]);
    ::close(out[0]);
    std::FILE* from = fdopen(in[0], "rb");
    std::FILE* to = fdopen(out[1], "wb");
    ServerOptions options;
    options.context.caller = [] { return Caller{std::nullopt, "none"}; };
    _exit(from && to ? serve(from, to, stderr, std::move(options)) : 99);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string block;
  for (std::size_t i = 0; i < 4096; ++i) block += c.unit;
  bool written = write_all(in[1], std::string(kInitialize) + "\n") && write_all(in[1], c.head);
  for (std::size_t left = c.count; written && left > 0;) {
    const std::size_t units = std::min<std::size_t>(left, 4096);
    written = write_all(in[1], std::string_view(block).substr(0, units * c.unit.size()));
    left -= units;
  }
  written = written && write_all(in[1], c.tail + "\n" + ping(1) + "\n");
  ::close(in[1]);
  EXPECT_TRUE(written);
  std::string output;
  char chunk[4096];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the server died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Linux counts ru_maxrss in KiB. The line bound lets one line be held
  // (64 MiB, twice while its buffer grows); unbounded, the open brackets
  // took 4.8 GB.
  const std::size_t peak = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
  EXPECT_LT(peak, std::size_t{400} << 20) << "peak resident memory " << (peak >> 20) << " MiB";
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(output.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u) << output.substr(0, 1000);
  EXPECT_NE(lines[1].find(R"("code":-32600)"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileLines,
    ::testing::Values(
        HostileLine{
            "ToolCallNested200000Deep",
            R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"list","arguments":{"x":)",
            "[", 200'000, std::string(200'000, ']') + "}}}"},
        HostileLine{"OpenBracketsFillingTheLineBound", "", "[", kMaxLineBytes - 1, ""},
        HostileLine{"TenMillionValues",
                    R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"x":[0)", ",0",
                    10'000'000 - 1, "]}}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::mcp
