// owl listen end to end: the built program runs as a child on a home of its
// own, real senders and hostile peers talk to it over loopback, and signals
// end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/owlery/info_json.h"
#include "common/platform/socket.h"
#include "common/registry/registration.h"
#include "common/registry/registry.h"
#include "common/text/text.h"
#include "owl/listen.h"
#include "owl/message_limits.h"
#include "owl/send.h"
#include "owl_program.h"
#include "support/child_process.h"
#include "support/frames.h"
#include "support/perch_builder.h"
#include "support/program_run.h"
#include "support/temp_home.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The 4-byte big-endian length alone.
std::string length_bytes(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

class ListenProgram : public OwlProgram {
 protected:
  // Runs owl as OwlProgram does, but with OWL unset unless `env` sets it: a
  // send without --from signs as OWL, and these sends are anonymous.
  ProgramRun owl(std::vector<std::string> args, std::vector<EnvChange> env = {},
                 std::string input = {}) const {
    env.insert(env.begin(), EnvChange{"OWL", std::nullopt});
    return OwlProgram::owl(std::move(args), std::move(env), std::move(input));
  }

  // Starts `owl listen` with `args` and waits for its first line. With
  // `ulimits` (shell commands such as "ulimit -n 64"), a shell runs them and
  // then becomes the listener, which so runs under those limits.
  std::unique_ptr<RunningProgram> start(std::vector<std::string> args,
                                        const std::string& ulimits = {},
                                        std::vector<EnvChange> env = {}) {
    args.insert(args.begin(), "listen");
    ProgramSpec spec = owl_spec(kOwl, home_.home().string(), std::move(args), std::move(env));
    if (!ulimits.empty()) {
      spec.args.insert(spec.args.begin(), {"-c", ulimits + " && exec \"$0\" \"$@\"", spec.path});
      spec.path = "/bin/bash";
    }
    auto program = std::make_unique<RunningProgram>(spec);
    first_line_ = program->read_line(kPatience);
    return program;
  }

  // The address in "Listening as ID on ADDRESS (Ctrl-C to stop)."
  std::string address_in_first_line() const {
    if (!first_line_) return {};
    const std::size_t on = first_line_->find(" on ");
    const std::size_t end = first_line_->find(" (");
    if (on == std::string::npos || end == std::string::npos) return {};
    return first_line_->substr(on + 4, end - on - 4);
  }

  fs::path perch(const std::string& id) const { return home_.owlery() / id; }

  // Connects to the listener and writes `bytes` (the stream is returned
  // open, so the caller decides when it closes).
  static platform::TcpStream connect_and_write(const std::string& address,
                                               const std::string& bytes) {
    auto parsed = platform::parse_socket_address(address);
    if (!parsed) return {};
    auto stream = platform::connect_tcp(*parsed, milliseconds(5000));
    if (!stream) return {};
    if (!bytes.empty()) (void)stream->write_all(bytes.data(), bytes.size());
    return std::move(stream).value();
  }

  // True when the listener ends the connection (end of stream or a reset)
  // within `limit`; whatever it might send before is passed over.
  static bool ended_by_listener(const platform::TcpStream& stream, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watched{static_cast<int>(stream.handle()), POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char bytes[256];
      const ssize_t got = ::recv(static_cast<int>(stream.handle()), bytes, sizeof bytes, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
  }

  std::optional<std::string> first_line_;
};

// The most memory the process `pid` has held at once (VmHWM), in bytes; 0
// when the system does not tell.
std::size_t peak_memory(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Peers that each announce a frame of `length` bytes and then send all of
// it but its last byte, as fast as the listener takes it, never blocking:
// every one of them holds a frame that is never complete.
class Flood final {
 public:
  Flood(const std::string& address, int peers, std::uint32_t length)
      : length_(length), chunk_(65536, 'x') {
    const auto parsed = platform::parse_socket_address(address);
    for (int i = 0; parsed && i < peers; ++i) {
      auto stream = platform::connect_tcp(*parsed, milliseconds(5000));
      if (!stream) continue;
      streams_.push_back(std::move(*stream));
      sent_.push_back(0);
    }
  }

  std::size_t peers() const { return streams_.size(); }
  // Ends every peer's connection, its frame unfinished.
  void close() { streams_.clear(); }

  // Writes for `period`, round after round, whatever each socket takes.
  void pump(milliseconds period) {
    const std::size_t whole = 4 + std::size_t{length_} - 1;
    const auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
      bool moved = false;
      for (std::size_t i = 0; i < streams_.size(); ++i) {
        while (sent_[i] < whole) {
          std::string bytes;
          if (sent_[i] < 4) bytes = length_bytes(length_).substr(sent_[i]);
          const std::size_t body = std::min(chunk_.size(), whole - sent_[i] - bytes.size());
          bytes.append(chunk_, 0, body);
          const ssize_t n = ::send(static_cast<int>(streams_[i].handle()), bytes.data(),
                                   bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          // Closed by the listener (its deadline): this peer is done.
          if (n <= 0) sent_[i] = whole;
          if (n > 0) {
            sent_[i] += static_cast<std::size_t>(n);
            moved = true;
          }
        }
      }
      if (!moved) std::this_thread::sleep_for(milliseconds(2));
    }
  }

 private:
  std::uint32_t length_;
  std::string chunk_;
  std::vector<platform::TcpStream> streams_;
  std::vector<std::size_t> sent_;
};

// Memory is counted in a sanitized build too, but freed blocks would sit in
// its quarantine and count as held.
std::vector<EnvChange> without_quarantine() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan ? std::string(asan) + ":" : std::string();
  return {{"ASAN_OPTIONS", options + "quarantine_size_mb=0"}};
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // its shadow memory cannot live under ulimit -v
#else
constexpr bool kSanitized = false;
#endif

// Floods of connections that each hold part of a long frame: the listener
// stays within its documented memory (frames within the budget, and up to
// one short frame on each connection, beside what it needs to run), lives,
// and prints good messages sent beside the flood, a long one too, which is
// admitted before the flood's longer frames as room frees. Once with
// limits lowered (quick), once with the defaults and the longest frames,
// under an address-space limit.
TEST_F(ListenProgram, FloodsOfPartialFramesStayWithinTheDocumentedMemory) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string ulimits;
    std::size_t budget;       // as the arguments set it
    std::size_t small_frame;  // as the arguments set it
    int long_peers;
    std::uint32_t long_frame;
    int short_peers;
    std::size_t long_message;  // 0: none is sent
  };
  const std::vector<Case> cases = {
      {"lowered_limits",
       {"--max-buffered", std::to_string(2 * kMiB), "--frame-deadline-ms", "1000"},
       "",
       2 * kMiB,
       64 << 10,
       64,
       kMiB,
       64,
       kMiB / 2},
      {"defaults",
       {},
       kSanitized ? "" : "ulimit -v 1048576",
       64 * kMiB,
       64 << 10,
       64,
       static_cast<std::uint32_t>(kMaxBodyBytes),
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    std::vector<std::string> args = {"bob"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto listener = start(args, c.ulimits, without_quarantine());
    ASSERT_TRUE(first_line_);
    const std::string address = address_in_first_line();
    const std::size_t before = peak_memory(listener->pid());
    if (before == 0) GTEST_SKIP() << "no /proc/PID/status here";

    Flood long_frames(address, c.long_peers, c.long_frame);
    Flood short_frames(address, c.short_peers, static_cast<std::uint32_t>(c.small_frame));
    ASSERT_EQ(long_frames.peers() + short_frames.peers(),
              static_cast<std::size_t>(c.long_peers + c.short_peers));
    long_frames.pump(milliseconds(1000));
    short_frames.pump(milliseconds(200));

    EXPECT_EQ(owl({"send", "bob", "beside the flood"}).out, "Message sent to bob.\n");
    // Before any frame of the flood could have timed out (at the defaults):
    // a short message is not held up behind the long ones.
    EXPECT_EQ(listener->read_line(milliseconds(5000)), "(anonymous): beside the flood");
    if (c.long_message > 0) {
      ProgramRun sent;
      std::thread sender([&] {
        sent = owl({"send", "bob", "-", "--from", "big"}, {}, std::string(c.long_message, 'b'));
      });
      long_frames.pump(milliseconds(1000));
      sender.join();
      EXPECT_EQ(sent.out, "Message sent to bob.\n") << sent.err;
      const auto line = listener->read_line(kPatience);
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, "big: " + std::string(c.long_message, 'b'));
    }
    long_frames.pump(milliseconds(300));

    const std::size_t peers = long_frames.peers() + short_frames.peers() + 1;
    const std::size_t bound = c.budget + peers * c.small_frame + 16 * kMiB;
    const std::size_t after = peak_memory(listener->pid());
    ASSERT_NE(after, 0u) << "the listener has died";
    const std::size_t grew = after - std::min(after, before);
    EXPECT_LE(grew, bound) << grew / kMiB << " MiB beyond the start";
    EXPECT_EQ(owl({"send", "bob", "after the flood"}).out, "Message sent to bob.\n");
    EXPECT_EQ(listener->read_line(kPatience), "(anonymous): after the flood");
    listener->interrupt();
    EXPECT_EQ(listener->wait_exit(kPatience), 0);
  }
}

// More idle connections than the listener has descriptors for: the longest
// idle make room for new ones, so every message sent is printed, whether
// the listener counts its connections up to its limit or finds its
// descriptors taken by what it inherited (then accepts themselves fail for
// want of them). Idle connections are not closed for being idle within the
// test: only eviction makes room. What it keeps in reserve lets it take
// down its registry row at the stop with its table full.
TEST_F(ListenProgram, IdlePeersBeyondTheDescriptorLimitDoNotShutOutSenders) {
  struct Case {
    const char* name;
    std::string ulimits;
    bool reserve_kept;
  };
  const std::vector<Case> cases = {
      {"counted_to_the_limit", "ulimit -n 64", true},
      {"descriptors_held_by_others",
       "ulimit -n 64 && for fd in $(seq 10 49); do eval \"exec $fd</dev/null\"; done", false},
  };
  constexpr int kIdle = 100;
  constexpr int kSends = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    auto listener =
        start({"bob", "--evict-after-ms", "200", "--idle-close-ms", "600000"}, c.ulimits);
    ASSERT_TRUE(first_line_);
    const std::string address = address_in_first_line();
    std::vector<platform::TcpStream> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(connect_and_write(address, ""));
    for (int i = 0; i < kSends; ++i) {
      EXPECT_EQ(owl({"send", "bob", "good " + std::to_string(i)}).out, "Message sent to bob.\n");
    }
    std::vector<std::string> printed;
    for (int i = 0; i < kSends; ++i) {
      const auto line = listener->read_line(kPatience);
      if (!line) break;
      printed.push_back(*line);
    }
    std::sort(printed.begin(), printed.end());
    std::vector<std::string> wanted;
    for (int i = 0; i < kSends; ++i) wanted.push_back("(anonymous): good " + std::to_string(i));
    EXPECT_EQ(printed, wanted);
    // More idle peers fill the table again, and the stop is seen so; then
    // they go, so that the drain need not wait for them.
    for (int i = 0; i < kIdle; ++i) idle.push_back(connect_and_write(address, ""));
    std::this_thread::sleep_for(milliseconds(500));
    listener->interrupt();
    std::this_thread::sleep_for(milliseconds(300));
    idle.clear();
    EXPECT_EQ(listener->wait_exit(kPatience), 0);
    if (c.reserve_kept) {
      EXPECT_FALSE(agent_pid("bob", home_.owlery()));
    }
  }
}

// A frame must be whole within its deadline of its first byte, however its
// bytes trickle in; one that is, however slowly it came, is printed. An
// idle connection is closed without a word.
TEST_F(ListenProgram, FramesHaveADeadlineAndIdleConnectionsAreClosed) {
  auto listener = start({"bob", "--frame-deadline-ms", "2000", "--idle-close-ms", "2000"});
  ASSERT_TRUE(first_line_);
  const std::string address = address_in_first_line();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written 300 ms apart
    bool ended;                       // by the listener, within the patience
    std::string line;                 // printed, or empty
  };
  const std::vector<Case> cases = {
      {"late_text", {length_bytes(10) + "abc"}, true, ""},
      {"late_length", {std::string("\0\0", 2)}, true, ""},
      {"idle", {}, true, ""},
      {"idle_after_a_frame", {frame_bytes("after\n")}, true, "(anonymous): after"},
      {"slow_but_in_time", {length_bytes(5), "s", "lo", "w\n"}, false, "(anonymous): slow"},
  };
  std::vector<platform::TcpStream> streams;
  for (std::size_t i = 0; i < cases.size(); ++i) streams.push_back(connect_and_write(address, ""));
  // One more sends a byte every 100 ms, long past the deadline: bytes that
  // keep coming do not put it off.
  platform::TcpStream trickle = connect_and_write(address, length_bytes(100));
  std::atomic<bool> trickle_cut{false};
  std::thread trickler([&] {
    for (int i = 0; i < 90; ++i) {
      if (::send(static_cast<int>(trickle.handle()), "t", 1, MSG_NOSIGNAL) != 1) {
        trickle_cut = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  for (std::size_t piece = 0; piece < 4; ++piece) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (piece < cases[i].pieces.size()) {
        (void)streams[i].write_all(cases[i].pieces[piece].data(), cases[i].pieces[piece].size());
      }
    }
    std::this_thread::sleep_for(milliseconds(300));
  }
  std::vector<std::string> printed;
  while (auto line = listener->read_line(milliseconds(500))) printed.push_back(*line);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.ended) {
      EXPECT_TRUE(ended_by_listener(streams[i], kPatience)) << c.name;
    }
    if (!c.line.empty()) {
      EXPECT_NE(std::find(printed.begin(), printed.end(), c.line), printed.end()) << c.name;
    }
  }
  EXPECT_TRUE(ended_by_listener(trickle, kPatience));
  trickler.join();  // its next write or the one after fails
  EXPECT_TRUE(trickle_cut) << "the trickle was not ended while it went on";

  std::vector<std::string> complaints;
  while (auto line = listener->read_error_line(milliseconds(500))) complaints.push_back(*line);
  const std::string late = "owl listen: dropped: a frame was not complete within 2 s (";
  auto complained = [&](const std::string& start, const std::string& end) {
    return std::count_if(complaints.begin(), complaints.end(), [&](const std::string& line) {
      return line.rfind(start, 0) == 0 && line.size() >= end.size() &&
             line.compare(line.size() - end.size(), end.size(), end) == 0;
    });
  };
  EXPECT_EQ(complaints.size(), 3u);
  EXPECT_EQ(complained(late, "3 of 10 bytes)"), 1);
  EXPECT_EQ(complained(late, " of 100 bytes)"), 1);  // the trickle's
  EXPECT_EQ(complained("owl listen: dropped: a frame's length was not complete within 2 s ",
                       "(2 of 4 bytes)"),
            1);
}

// The limits are for tests: neither the help nor the completions show them.
TEST_F(ListenProgram, TheLimitOptionsAreHidden) {
  const std::string help = owl({"listen", "--help"}).out;
  const std::string flags = owl({"__complete", "flags", "listen"}).out;
  for (const char* option : {"--max-buffered", "--small-frame", "--frame-deadline-ms",
                             "--idle-close-ms", "--max-connections", "--evict-after-ms"}) {
    EXPECT_EQ(help.find(option), std::string::npos) << option;
    EXPECT_EQ(flags.find(option), std::string::npos) << option;
  }
  EXPECT_NE(flags.find("--replace"), std::string::npos) << flags;
}

TEST_F(ListenProgram, MessagesArriveLiveAndCtrlCTakesItDown) {
  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_);
  const std::string address = address_in_first_line();
  EXPECT_EQ(*first_line_, "Listening as bob on " + address + " (Ctrl-C to stop).");
  EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;

  // Everything is in place before the line.
  EXPECT_TRUE(fs::exists(perch("bob") / "ready"));
  const auto info = read_info_json(testing::perch_at(perch("bob")));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->owl_id, "bob");
  EXPECT_EQ(info->state, OwlState::Listener);
  EXPECT_EQ(info->mode, "listen");
  EXPECT_EQ(info->pid, PidValue(listener->pid()));
  EXPECT_FALSE(info->parent_pid);
  EXPECT_EQ(info->session_id.size(), 36u);
  EXPECT_EQ(agent_address("bob", home_.owlery()), address);
  EXPECT_EQ(agent_pid("bob", home_.owlery()), listener->pid());
  EXPECT_EQ(fs::status(perch("bob")).permissions() & fs::perms::all, fs::perms::owner_all);

  const ProgramRun list = owl({"list", "--online"});
  EXPECT_NE(list.out.find("bob  running        0  listener"), std::string::npos) << list.out;

  const ProgramRun sent = owl({"send", "bob", "  hello there  ", "--from", "alice"});
  EXPECT_EQ(sent.out, "Message sent to bob.\n");
  EXPECT_EQ(listener->read_line(kPatience), "alice: hello there");
  EXPECT_EQ(owl({"send", "bob", "two\nlines"}).out, "Message sent to bob.\n");
  EXPECT_EQ(listener->read_line(kPatience), "(anonymous): two\\nlines");

  listener->interrupt();
  EXPECT_EQ(listener->wait_exit(kPatience), 0);
  EXPECT_FALSE(fs::exists(perch("bob") / "ready"));
  EXPECT_FALSE(agent_address("bob", home_.owlery()));
  EXPECT_TRUE(fs::exists(perch("bob") / "info.json"));
  // Now a message waits in the spool.
  EXPECT_EQ(owl({"send", "bob", "later"}).out, "Message queued for bob, which is not live.\n");
  EXPECT_EQ(owl({"inbox", "bob", "--json"}).out.find("\"body\":\"later\"") != std::string::npos,
            true);
}

TEST_F(ListenProgram, JsonLines) {
  auto listener = start({"bob", "--json", "--address", "127.0.0.1:0"});
  ASSERT_TRUE(first_line_);
  EXPECT_EQ(first_line_->rfind("{\"listening\":\"127.0.0.1:", 0), 0u) << *first_line_;
  EXPECT_NE(first_line_->find(",\"id\":\"bob\",\"pid\":" + std::to_string(listener->pid()) + "}"),
            std::string::npos)
      << *first_line_;
  owl({"send", "bob", "hi \"you\"", "--from", "alice"});
  owl({"send", "bob", "anon"});
  for (const std::string prefix :
       {"{\"from\":\"alice\",\"body\":\"hi \\\"you\\\"\",\"received_at\":",
        "{\"from\":null,\"body\":\"anon\",\"received_at\":"}) {
    const auto line = listener->read_line(kPatience);
    ASSERT_TRUE(line) << prefix;
    EXPECT_EQ(line->rfind(prefix, 0), 0u) << *line;
    EXPECT_EQ(line->back(), '}');
  }
}

TEST_F(ListenProgram, SigtermLeavesAnotherOwnersRow) {
  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_);
  // Someone else has taken the id over meanwhile.
  ChildProcess other = ChildProcess::start_sleeper();
  ASSERT_TRUE(register_agent({"bob", "127.0.0.1:1", other.pid(), "x"}, home_.owlery()).has_value());
  listener->terminate();
  EXPECT_EQ(listener->wait_exit(kPatience), 0);
  EXPECT_EQ(agent_pid("bob", home_.owlery()), other.pid());
  EXPECT_FALSE(fs::exists(perch("bob") / "ready"));
}

TEST_F(ListenProgram, OwlStopEndsIt) {
  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_);
  EXPECT_EQ(owl({"stop", "bob"}).out, "Stopped bob.\n");
  EXPECT_TRUE(listener->wait_exit(kPatience));
  EXPECT_FALSE(fs::exists(perch("bob") / "ready"));
}

TEST_F(ListenProgram, KilledOutrightItIsLeftToSendAndTheDoctor) {
  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_);
  listener->kill();
  ASSERT_TRUE(listener->wait_exit(kPatience));
  EXPECT_TRUE(fs::exists(perch("bob") / "ready"));
  EXPECT_TRUE(agent_pid("bob", home_.owlery()));

  EXPECT_EQ(owl({"send", "bob", "hi"}).out, "Message queued for bob, which is not live.\n");
  EXPECT_FALSE(agent_pid("bob", home_.owlery()));
  EXPECT_NE(owl({"inbox", "bob"}).out.find(": hi"), std::string::npos);
  const ProgramRun doctor = owl({"doctor", "--repair"});
  EXPECT_NE(doctor.out.find("perch:bob"), std::string::npos) << doctor.out;
  EXPECT_FALSE(fs::exists(perch("bob") / "ready"));
}

// Each row's peer misbehaves and goes; the listener reports it on standard
// error, stays up, and the next good message still arrives. A frame it drops
// (too long, not UTF-8) also ends that connection from its side, while the
// peer still holds its own end open.
TEST_F(ListenProgram, SurvivesHostilePeers) {
  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_);
  const std::string address = address_in_first_line();
  struct Case {
    const char* name;
    std::string bytes;
    std::string complaint;
    bool dropped;  // the listener closes the connection; else the peer does
  };
  const std::vector<Case> cases = {
      {"half_a_frame", std::string("\0\0\0\x0Ahel", 7), "inside a frame (3 of 10 bytes)", false},
      {"half_a_length", std::string("\0\0", 2), "inside a frame's length (2 of 4 bytes)", false},
      {"length_ffffffff", std::string("\xFF\xFF\xFF\xFFxyz", 7), "4294967295 bytes is longer",
       true},
      {"just_over_limit", length_bytes(kMaxFrameBytes + 1),
       std::to_string(kMaxFrameBytes + 1) + " bytes is longer", true},
      {"invalid_utf8", std::string("\0\0\0\x03\xC3\x28\n", 7), "not UTF-8", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    platform::TcpStream peer = connect_and_write(address, c.bytes);
    ASSERT_TRUE(peer.is_open()) << c.name;
    if (c.dropped) {
      EXPECT_TRUE(ended_by_listener(peer, kPatience)) << c.name;
    }
    peer.close();
    const auto complaint = listener->read_error_line(kPatience);
    ASSERT_TRUE(complaint) << c.name;
    EXPECT_NE(complaint->find(c.complaint), std::string::npos) << c.name << ": " << *complaint;
    const std::string body = "good " + std::to_string(++round);
    EXPECT_EQ(owl({"send", "bob", body, "--from", "x"}).out, "Message sent to bob.\n") << c.name;
    EXPECT_EQ(listener->read_line(kPatience), "x: " + body) << c.name;
  }
  // A peer that only connects (as the doctor's probe does) is not news.
  connect_and_write(address, "").close();
  listener->interrupt();
  EXPECT_EQ(listener->wait_exit(kPatience), 0);
  EXPECT_FALSE(listener->read_error_line(milliseconds(100)));
}

TEST_F(ListenProgram, SilentPeersDoNotHoldUpOthers) {
  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_);
  const std::string address = address_in_first_line();
  // One says nothing, one stops inside a frame; both stay connected.
  platform::TcpStream silent = connect_and_write(address, "");
  platform::TcpStream stalled = connect_and_write(address, std::string("\0\0\0\x10par", 7));
  ASSERT_TRUE(silent.is_open());
  ASSERT_TRUE(stalled.is_open());
  // Two frames in one connection, and a frame of length 0.
  const std::string two = testing::frame_bytes("one") + testing::frame_bytes("") +
                          testing::frame_bytes("__REPLY_TO__:z\ntwo\n");
  connect_and_write(address, two).close();
  EXPECT_EQ(listener->read_line(kPatience), "(anonymous): one");
  EXPECT_EQ(listener->read_line(kPatience), "(anonymous): ");
  EXPECT_EQ(listener->read_line(kPatience), "z: two");
  EXPECT_EQ(owl({"send", "bob", "still here"}).out, "Message sent to bob.\n");
  EXPECT_EQ(listener->read_line(kPatience), "(anonymous): still here");
  // Ending with connections open is clean, and a frame cut by our own stop
  // is not reported.
  listener->interrupt();
  EXPECT_EQ(listener->wait_exit(kPatience), 0);
  EXPECT_FALSE(listener->read_error_line(milliseconds(100)));
}

// Every frame a send can build is taken: the longest body with the longest
// sender arrives live, and nothing falls back to the spool.
TEST_F(ListenProgram, TheLongestMessageArrives) {
  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_);
  const std::string sender(kMaxSenderBytes, 's');
  // The listener's output is read while the send waits: the listener ends
  // the connection only once it has printed the message.
  ProgramRun sent;
  std::thread sending([&] {
    sent = owl({"send", "bob", "-", "--from", sender}, {}, std::string(kMaxBodyBytes, 'b'));
  });
  // Checking and printing 16 MiB takes a while in a debug build.
  const auto line = listener->read_line(milliseconds(90000));
  sending.join();
  EXPECT_EQ(sent.out, "Message sent to bob.\n") << sent.err;
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), kMaxSenderBytes + 2 + kMaxBodyBytes);
  EXPECT_EQ(line->rfind(sender + ": bbb", 0), 0u);
  EXPECT_EQ(owl({"inbox", "bob"}).out, "No messages.\n");
  EXPECT_FALSE(listener->read_error_line(milliseconds(100)));
}

// Messages that are all waiting when the listener looks are printed in the
// order their connections arrived.
TEST_F(ListenProgram, MessagesReadyTogetherKeepTheirOrder) {
  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_);
  const std::string address = address_in_first_line();
  // Held still while the five arrive, so that one turn finds them all.
  ASSERT_EQ(::kill(static_cast<pid_t>(listener->pid()), SIGSTOP), 0);
  std::vector<platform::TcpStream> streams;
  for (int i = 1; i <= 5; ++i) {
    streams.push_back(connect_and_write(address, frame_bytes("m" + std::to_string(i) + "\n")));
  }
  for (auto& stream : streams) stream.close();
  ASSERT_EQ(::kill(static_cast<pid_t>(listener->pid()), SIGCONT), 0);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(listener->read_line(kPatience), "(anonymous): m" + std::to_string(i));
  }
}

// A listener killed while it wrote its metadata leaves a draft beside
// "info.json"; the next listener of the id, and the doctor's repair, remove
// it, but never a draft whose writer still runs.
TEST_F(ListenProgram, DraftsOfDeadWritersAreRemoved) {
  const std::string dead = "info.json.new-" + std::to_string(reaped_pid()) + "-0";
  const std::string alive = "info.json.new-" + std::to_string(::getpid()) + "-3";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"listen", {"listen", "bob"}},
      {"doctor_repair", {"doctor", "--repair"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(perch("bob"));
    for (const std::string& name : {dead, alive, std::string("info.json.new-x-1")}) {
      write_text(perch("bob") / name, "{\"pid\":");
    }
    if (c.args[0] == "listen") {
      auto listener = start({"bob"});
      ASSERT_TRUE(first_line_);
      listener->interrupt();
      EXPECT_EQ(listener->wait_exit(kPatience), 0);
    } else {
      owl(c.args);
    }
    EXPECT_FALSE(fs::exists(perch("bob") / dead));
    EXPECT_TRUE(fs::exists(perch("bob") / alive));
    EXPECT_TRUE(fs::exists(perch("bob") / "info.json.new-x-1"));
  }
}

// A listener killed outright leaves its row; another owl that listens on
// the freed port later must not receive the dead owl's messages.
TEST_F(ListenProgram, AReusedPortGetsNoMessageForTheDeadOwl) {
  auto bob = start({"bob"});
  ASSERT_TRUE(first_line_);
  const std::string address = address_in_first_line();
  bob->kill();
  ASSERT_TRUE(bob->wait_exit(kPatience));
  auto eve = start({"eve", "--address", address});
  ASSERT_TRUE(first_line_);
  EXPECT_EQ(owl({"send", "bob", "for bob only"}).out,
            "Message queued for bob, which is not live.\n");
  EXPECT_FALSE(agent_pid("bob", home_.owlery()));
  EXPECT_NE(owl({"inbox", "bob"}).out.find(": for bob only"), std::string::npos);
  EXPECT_EQ(owl({"send", "eve", "for eve"}).out, "Message sent to eve.\n");
  EXPECT_EQ(eve->read_line(kPatience), "(anonymous): for eve");
}

// Where the system lets a test choose the next pid (Linux, with the right
// to write /proc/sys/kernel/ns_last_pid): true once the next process forked
// should get `pid`.
bool set_next_pid(std::uint32_t pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  if (!last) return false;
  last << pid - 1;
  last.flush();
  return static_cast<bool>(last);
}

// The real reuse: a listener killed outright, and 3 seconds later its very
// pid given to another program, while a new listener holds the dead one's
// port. Send spools the message for the dead owl instead of handing it to
// whoever holds the port, and takes the stale row away. Skipped where the
// next pid cannot be chosen, or another process took it first.
TEST_F(ListenProgram, ARealPidReusedSinceAKilledListenerGetsNoMessage) {
  auto bob = start({"bob"});
  ASSERT_TRUE(first_line_);
  const std::string address = address_in_first_line();
  const std::uint32_t dead = bob->pid();
  bob->kill();
  ASSERT_TRUE(bob->wait_exit(kPatience));
  // Past the slack that a start time within the row's second is given.
  std::this_thread::sleep_for(milliseconds(3500));
  std::optional<ChildProcess> reuser;
  for (int attempt = 0; attempt < 20 && !reuser; ++attempt) {
    if (!set_next_pid(dead)) GTEST_SKIP() << "the next pid cannot be chosen here";
    ChildProcess child = ChildProcess::start_sleeper();
    if (child.pid() == dead) reuser.emplace(std::move(child));
  }
  if (!reuser) GTEST_SKIP() << "another process took pid " << dead << " first";

  auto eve = start({"eve", "--address", address});
  ASSERT_TRUE(first_line_);
  EXPECT_EQ(owl({"send", "bob", "for bob only"}).out, "Message sent to bob.\n");
  EXPECT_FALSE(agent_pid("bob", home_.owlery()));
  EXPECT_NE(owl({"inbox", "bob"}).out.find(": for bob only"), std::string::npos);
  EXPECT_EQ(owl({"send", "eve", "for eve"}).out, "Message sent to eve.\n");
  EXPECT_EQ(eve->read_line(kPatience), "(anonymous): for eve");
  EXPECT_FALSE(reuser->wait_exited(milliseconds(0))) << "the process bearing the pid was ended";
}

// A listener whose reader has gone neither dies of the closed pipe nor
// drops the message: it goes to the owl's own spool, and the listener
// withdraws and ends with a line on standard error.
TEST_F(ListenProgram, AClosedOutputSpoolsTheMessageAndStops) {
  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_);
  listener->close_output();
  EXPECT_EQ(owl({"send", "bob", "one", "--from", "alice"}).out, "Message sent to bob.\n");
  EXPECT_EQ(listener->wait_exit(kPatience), 1);
  const auto complaint = listener->read_error_line(kPatience);
  ASSERT_TRUE(complaint);
  EXPECT_NE(complaint->find("standard output is closed"), std::string::npos) << *complaint;
  EXPECT_FALSE(fs::exists(perch("bob") / "ready"));
  EXPECT_FALSE(agent_pid("bob", home_.owlery()));
  EXPECT_NE(owl({"inbox", "bob"}).out.find("alice: one"), std::string::npos);
}

// One owl per id: a second listener is refused while the first lives, and
// --replace stops the first before it takes the id.
TEST_F(ListenProgram, ASecondListenerIsRefusedUnlessItReplaces) {
  auto first = start({"bob"});
  ASSERT_TRUE(first_line_);
  const ProgramRun refused = owl({"listen", "bob"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("pid " + std::to_string(first->pid())), std::string::npos)
      << refused.err;
  EXPECT_EQ(agent_pid("bob", home_.owlery()), first->pid());
  EXPECT_TRUE(fs::exists(perch("bob") / "ready"));
  EXPECT_EQ(owl({"send", "bob", "to the first"}).out, "Message sent to bob.\n");
  EXPECT_EQ(first->read_line(kPatience), "(anonymous): to the first");

  auto second = start({"bob", "--replace"});
  ASSERT_TRUE(first_line_);
  EXPECT_TRUE(first->wait_exit(kPatience));
  EXPECT_EQ(agent_pid("bob", home_.owlery()), second->pid());
  EXPECT_TRUE(fs::exists(perch("bob") / "ready"));
  EXPECT_EQ(owl({"send", "bob", "to the second"}).out, "Message sent to bob.\n");
  EXPECT_EQ(second->read_line(kPatience), "(anonymous): to the second");
}

// A listener killed outright leaves its perch and row; once the system has
// given its pid to an unrelated process, which started after both were
// written, a new listener takes the id without --replace, and that process
// is left alone.
TEST_F(ListenProgram, APidReusedSinceAKilledListenerDoesNotHoldTheId) {
  ChildProcess reuser = ChildProcess::start_sleeper();
  PerchBuilder(home_.owlery(), "bob").owned_by(std::to_string(reuser.pid())).ready();
  fs::last_write_time(perch("bob") / "info.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string hour_ago =
      iso8601_utc(std::chrono::system_clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(
      register_agent({"bob", "127.0.0.1:1", reuser.pid(), hour_ago}, home_.owlery()).has_value());

  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_) << listener->read_error_line(kPatience).value_or("");
  EXPECT_EQ(agent_pid("bob", home_.owlery()), listener->pid());
  EXPECT_EQ(owl({"send", "bob", "hi"}).out, "Message sent to bob.\n");
  EXPECT_EQ(listener->read_line(kPatience), "(anonymous): hi");
  listener->interrupt();
  EXPECT_EQ(listener->wait_exit(kPatience), 0);
  EXPECT_FALSE(reuser.wait_exited(milliseconds(200))) << "the process bearing the pid was ended";
}

// A listener whose "info.json" names another live owl by the time it stops
// leaves that owl's ready marker alone.
TEST_F(ListenProgram, StoppingLeavesAnotherOwnersReadyMarker) {
  auto listener = start({"bob"});
  ASSERT_TRUE(first_line_);
  ChildProcess other = ChildProcess::start_sleeper();
  PerchBuilder(home_.owlery(), "bob").owned_by(std::to_string(other.pid()), "listener");
  listener->terminate();
  EXPECT_EQ(listener->wait_exit(kPatience), 0);
  EXPECT_TRUE(fs::exists(perch("bob") / "ready"));
}

// Senders keep sending while the listener is restarted again and again:
// every message reported sent or queued is printed by one of the listeners
// or waits in the spool, and none arrives twice. That holds for a listener
// killed outright too: the frames it had not read reset their connections,
// and their senders spool them. Each row prints its counts.
TEST_F(ListenProgram, RestartsLoseNothing) {
  struct Case {
    const char* name;
    std::function<void(RunningProgram&)> stop;
  };
  const std::vector<Case> cases = {
      {"ctrl_c", [](RunningProgram& p) { p.interrupt(); }},
      {"sigterm", [](RunningProgram& p) { p.terminate(); }},
      {"owl_stop",
       [this](RunningProgram&) {
         owl({"stop", "bob"});
       }},
      // Held still a moment first, so that each kill finds several frames
      // unread in its sockets, as a listener killed while busy would; a kill
      // without the pause finds one or none.
      {"sigkill",
       [](RunningProgram& p) {
         ::kill(static_cast<pid_t>(p.pid()), SIGSTOP);
         std::this_thread::sleep_for(milliseconds(200));
         p.kill();
       }},
  };
  constexpr int kSenders = 4;
  constexpr int kMessages = 15;
  constexpr int kRestarts = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    std::vector<std::string> printed;
    auto collect = [&](RunningProgram& listener) {
      while (auto line = listener.read_line(kPatience)) printed.push_back(*line);
    };
    auto listener = start({"bob"});
    ASSERT_TRUE(first_line_);
    std::vector<std::vector<std::string>> reported(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int m = 0; m < kMessages; ++m) {
          const std::string body = "s" + std::to_string(s) + "m" + std::to_string(m);
          const auto outcome = send_result("bob", "", body);
          if (outcome &&
              (outcome->status == SendStatus::Sent || outcome->status == SendStatus::Queued)) {
            reported[static_cast<std::size_t>(s)].push_back(body);
          }
          std::this_thread::sleep_for(milliseconds(10));
        }
      });
    }
    for (int r = 0; r < kRestarts; ++r) {
      std::this_thread::sleep_for(milliseconds(150));
      c.stop(*listener);
      ASSERT_TRUE(listener->wait_exit(kPatience));
      collect(*listener);
      listener = start({"bob"});
      ASSERT_TRUE(first_line_);
    }
    for (auto& t : senders) t.join();
    listener->interrupt();
    ASSERT_TRUE(listener->wait_exit(kPatience));
    collect(*listener);
    const std::string inbox = owl({"inbox", "bob"}).out;

    int lost = 0;
    int twice = 0;
    int total = 0;
    for (const auto& bodies : reported) {
      for (const std::string& body : bodies) {
        ++total;
        const auto count = std::count(printed.begin(), printed.end(), "(anonymous): " + body) +
                           (inbox.find(": " + body + "\n") != std::string::npos ? 1 : 0);
        if (count == 0) ++lost;
        if (count > 1) ++twice;
      }
    }
    std::printf("RestartsLoseNothing %s: lost %d, twice %d, of %d\n", c.name, lost, twice, total);
    EXPECT_EQ(total, kSenders * kMessages);
    EXPECT_EQ(lost, 0) << "of " << total;
    EXPECT_EQ(twice, 0) << "of " << total;
  }
}

// A frame that the listener has not read is not delivered, however long its
// connection stays open: a send whose long frame waits for room in a frame
// budget that a local peer has filled, or that a listener held still does
// not take, reports its message sent and puts it in the spool after its
// wait, and then whatever becomes of the listener (each kind of stop, its
// budget freed, going on again) the message is found exactly once: printed
// or in the spool. Each row prints its counts.
TEST_F(ListenProgram, AFrameLeftUnreadIsNeitherLostNorShownTwice) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  struct Case {
    const char* name;
    bool fill_budget;  // else the listener is held still while the sends wait
    std::function<void(RunningProgram&, Flood&)> then;
  };
  const std::vector<Case> cases = {
      {"ctrl_c", true, [](RunningProgram& p, Flood&) { p.interrupt(); }},
      {"sigterm", true, [](RunningProgram& p, Flood&) { p.terminate(); }},
      {"owl_stop", true,
       [this](RunningProgram&, Flood&) {
         owl({"stop", "bob"});
       }},
      {"sigkill", true, [](RunningProgram& p, Flood&) { p.kill(); }},
      // The peer goes: its frame is dropped, and the frames that waited
      // are read after their senders have given up on them.
      {"budget_freed", true,
       [](RunningProgram& p, Flood& flood) {
         flood.close();
         std::this_thread::sleep_for(milliseconds(1000));
         p.interrupt();
       }},
      {"held_still", false,
       [](RunningProgram& p, Flood&) {
         ASSERT_EQ(::kill(static_cast<pid_t>(p.pid()), SIGCONT), 0);
         std::this_thread::sleep_for(milliseconds(1000));
         p.interrupt();
       }},
  };
  constexpr int kSends = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    auto listener = start({"bob", "--max-buffered", std::to_string(kBudget), "--frame-deadline-ms",
                           "600000", "--idle-close-ms", "600000"});
    ASSERT_TRUE(first_line_);
    Flood flood(address_in_first_line(), c.fill_budget ? 1 : 0, kBudget);
    if (c.fill_budget) {
      ASSERT_EQ(flood.peers(), 1u);
      flood.pump(milliseconds(500));
    } else {
      ASSERT_EQ(::kill(static_cast<pid_t>(listener->pid()), SIGSTOP), 0);
    }
    // Longer than a frame admitted at once, shorter than what the two
    // sockets' buffers take, so that each write completes unread.
    std::vector<std::string> marks;
    std::vector<ProgramRun> sent(kSends);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSends; ++i) marks.push_back("m" + std::to_string(i) + ":");
    for (std::size_t i = 0; i < marks.size(); ++i) {
      senders.emplace_back([&, i] {
        sent[i] = owl({"send", "bob", "-"}, {}, marks[i] + std::string(100 << 10, 'x'));
      });
    }
    for (auto& t : senders) t.join();
    for (const ProgramRun& run : sent) EXPECT_EQ(run.out, "Message sent to bob.\n") << run.err;
    c.then(*listener, flood);
    ASSERT_TRUE(listener->wait_exit(kPatience));
    std::vector<std::string> printed;
    while (auto line = listener->read_line(milliseconds(500))) printed.push_back(*line);
    const std::string inbox = owl({"inbox", "bob"}).out;

    int lost = 0;
    int twice = 0;
    for (const std::string& mark : marks) {
      const auto count = std::count_if(printed.begin(), printed.end(),
                                       [&](const std::string& line) {
                                         return line.find(mark) != std::string::npos;
                                       }) +
                         (inbox.find(": " + mark) != std::string::npos ? 1 : 0);
      if (count == 0) ++lost;
      if (count > 1) ++twice;
    }
    std::printf("AFrameLeftUnreadIsNeitherLostNorShownTwice %s: lost %d, twice %d, of %d\n", c.name,
                lost, twice, kSends);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
  }
}

TEST_F(ListenProgram, UsageErrorsCreateNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"dot_dot", {"listen", ".."}},
      {"slash", {"listen", "a/b"}},
      {"empty", {"listen", ""}},
      {"not_utf8", {"listen", "\xC3\x28"}},
      {"any_address", {"listen", "bob", "--address", "0.0.0.0:0"}},
      {"lan_address", {"listen", "bob", "--address", "192.168.1.1:7000"}},
      {"name", {"listen", "bob", "--address", "localhost:7000"}},
      {"no_port", {"listen", "bob", "--address", "127.0.0.1"}},
      {"registry", {"listen", ".registry"}},
      {"registry_wal", {"listen", ".registry-wal"}},
      {"registry_shm", {"listen", ".registry-shm"}},
      {"session_cache", {"listen", ".session-cache"}},
      {"inbox_bad_id", {"inbox", ".."}},
  };
  for (const Case& c : cases) {
    const ProgramRun run = owl(c.args);
    EXPECT_EQ(run.exit_status, 2) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_FALSE(fs::exists(home_.owlery())) << c.name;
  }
}

TEST_F(ListenProgram, APortInUseIsAFailureThatTakesNothingOver) {
  auto first = start({"bob"});
  ASSERT_TRUE(first_line_);
  const std::string address = address_in_first_line();
  const ProgramRun second = owl({"listen", "carol", "--address", address});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err.rfind("owl listen: listen on " + address + ": ", 0), 0u) << second.err;
  EXPECT_FALSE(fs::exists(perch("carol") / "ready"));
  EXPECT_FALSE(agent_pid("carol", home_.owlery()));
  EXPECT_EQ(agent_pid("bob", home_.owlery()), first->pid());
}

TEST_F(ListenProgram, Ipv6Loopback) {
  auto listener = start({"v6", "--address", "[::1]:0"});
  if (!first_line_) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(address_in_first_line().rfind("[::1]:", 0), 0u) << *first_line_;
  EXPECT_EQ(owl({"send", "v6", "hi"}).out, "Message sent to v6.\n");
  EXPECT_EQ(listener->read_line(kPatience), "(anonymous): hi");
}

// Listeners started on one id at the same instant: each round releases
// them together (all wait to open one FIFO, which the test then opens), and
// exactly one goes on: registered, named in "info.json", ready and
// reachable. Every other one ends with status 1 naming the winner's pid,
// and takes nothing of the winner's away.
TEST_F(ListenProgram, ListenersStartingTogetherLeaveExactlyOne) {
  constexpr int kListeners = 8;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fresh_home();
    const fs::path gate = home_.root() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    std::vector<std::unique_ptr<RunningProgram>> listeners;
    for (int i = 0; i < kListeners; ++i) {
      ProgramSpec spec = owl_spec(kOwl, home_.home().string(), {});
      spec.path = "/bin/sh";
      // Opening the FIFO waits for the test's end of it; then the shell
      // becomes the listener, with the same pid.
      spec.args = {"-c", ": < \"$1\" && exec \"$0\" listen bob", kOwl, gate.string()};
      listeners.push_back(std::make_unique<RunningProgram>(spec));
    }
    // Time for every shell to reach the FIFO; a late one still passes.
    std::this_thread::sleep_for(milliseconds(300));
    const int opened = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    std::this_thread::sleep_for(milliseconds(200));
    ::close(opened);

    // The losers end; the winner says where it listens.
    std::vector<RunningProgram*> running;
    std::vector<RunningProgram*> ended;
    for (auto& listener : listeners) {
      const auto line = listener->read_line(kPatience);
      if (line && line->rfind("Listening as bob on ", 0) == 0) {
        running.push_back(listener.get());
      } else {
        ended.push_back(listener.get());
      }
    }
    ASSERT_EQ(running.size(), 1u);
    RunningProgram& winner = *running.front();
    const std::string named = "pid " + std::to_string(winner.pid());
    for (RunningProgram* loser : ended) {
      EXPECT_EQ(loser->wait_exit(kPatience), 1);
      const auto error = loser->read_error_line(kPatience);
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(named), std::string::npos) << *error;
    }
    // Still running after every loser ended, and everything is its own.
    EXPECT_FALSE(winner.wait_exit(milliseconds(0)));
    EXPECT_EQ(agent_pid("bob", home_.owlery()), winner.pid());
    const auto info = read_info_json(testing::perch_at(perch("bob")));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, PidValue(winner.pid()));
    EXPECT_TRUE(fs::exists(perch("bob") / "ready"));
    EXPECT_EQ(owl({"send", "bob", "to the one"}).out, "Message sent to bob.\n");
    EXPECT_EQ(winner.read_line(kPatience), "(anonymous): to the one");
    winner.interrupt();
    EXPECT_EQ(winner.wait_exit(kPatience), 0);
  }
}

}  // namespace
}  // namespace kiv::testing
