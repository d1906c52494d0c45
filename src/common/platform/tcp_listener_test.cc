// Loopback listening: which addresses count as loopback, a listener that
// refuses the others and reports the port the system picked, and the serve
// loop reading peers only as far and as long as its caller allows.
#include "common/platform/tcp_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/stop_signals.h"

namespace kiv::platform {
namespace {

TEST(IsLoopback, OnlyAddressesNoOtherMachineReaches) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", true},    {"127.255.1.2:80", true}, {"[::1]:0", true},
      {"0.0.0.0:0", false},     {"10.0.0.1:1", false},    {"128.0.0.1:1", false},
      {"[::]:0", false},        {"[::2]:0", false},       {"[::ffff:127.0.0.1]:0", false},
      {"[fe80::1%1]:0", false}, {"[::101]:0", false},     {"[::1:1]:0", false},
      {"[100::1]:0", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_socket_address(c.address);
    ASSERT_TRUE(parsed) << c.address;
    EXPECT_EQ(is_loopback(*parsed), c.loopback) << c.address;
  }
  // ::1 with any one other byte set is some other machine's address: every
  // byte counts.
  for (int byte = 0; byte < 15; ++byte) {
    SocketAddress address = *parse_socket_address("[::1]:0");
    address.bytes[byte] = 1;
    EXPECT_FALSE(is_loopback(address)) << format_socket_address(address);
  }
}

TEST(TcpListener, RefusesOtherAddressesAndReportsThePortItGot) {
  auto refused = TcpListener::bind_loopback(*parse_socket_address("0.0.0.0:0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "listen on 0.0.0.0:0: not a loopback address");

  auto listener = TcpListener::bind_loopback(*parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_NE(listener->address().port, 0);
  const std::string text = format_socket_address(listener->address());
  EXPECT_EQ(text.rfind("127.0.0.1:", 0), 0u);
  auto stream = connect_tcp(listener->address(), std::chrono::milliseconds(5000));
  EXPECT_TRUE(stream) << stream.error().text;

  // The port is taken now.
  auto second = TcpListener::bind_loopback(listener->address());
  EXPECT_FALSE(second);

  // Moving a listener over another closes the one it held.
  const SocketAddress first_address = listener->address();
  *listener = TcpListener();
  EXPECT_TRUE(TcpListener::bind_loopback(first_address));
}

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kPatience{15000};

const char* end_name(ConnectionEnd end) {
  switch (end) {
    case ConnectionEnd::PeerClosed:
      return "peer_closed";
    case ConnectionEnd::Failed:
      return "failed";
    case ConnectionEnd::Withdrawn:
      return "withdrawn";
    case ConnectionEnd::Dropped:
      return "dropped";
    case ConnectionEnd::TimedOut:
      return "timed_out";
    case ConnectionEnd::Evicted:
      return "evicted";
    case ConnectionEnd::Stopped:
      return "stopped";
  }
  return "?";
}

// serve() on a thread of its own, with the test's on_turn, logging what it
// reports as "ID accepted", "ID data BYTES" and "ID end HOW".
class ServeLoop final {
 public:
  using OnTurn = std::function<ConnectionTurn(std::uint64_t id)>;

  ServeLoop(OnTurn on_turn, ConnectionLimits limits = {}) : on_turn_(std::move(on_turn)) {
    auto listener = TcpListener::bind_loopback(*parse_socket_address("127.0.0.1:0"));
    auto stop = StopSignals::install();
    if (!listener || !stop) return;
    listener_ = std::move(*listener);
    stop_.emplace(std::move(*stop));
    ConnectionEvents events;
    events.on_turn = [this](std::uint64_t id) {
      if (seen_.insert({id, true}).second) log(std::to_string(id) + " accepted");
      return on_turn_(id);
    };
    events.on_data = [this](std::uint64_t id, std::string_view bytes) {
      log(std::to_string(id) + " data " + std::string(bytes));
      return true;
    };
    events.on_end = [this](std::uint64_t id, ConnectionEnd end) {
      log(std::to_string(id) + " end " + end_name(end));
    };
    events.should_stop = [this] { return stopping_.load(); };
    thread_ = std::thread([this, events, limits] {
      (void)serve(listener_, *stop_, events, DrainLimits{milliseconds(0), milliseconds(0)}, limits);
    });
  }
  ~ServeLoop() {
    stopping_ = true;
    if (thread_.joinable()) {
      // A wait with nothing watched ends only with a new peer.
      (void)connect();
      thread_.join();
    }
  }
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;

  bool started() const { return thread_.joinable(); }

  TcpStream connect(const std::string& bytes = {}) {
    auto stream = connect_tcp(listener_.address(), milliseconds(5000));
    if (!stream) return {};
    if (!bytes.empty()) (void)stream->write_all(bytes.data(), bytes.size());
    return std::move(*stream);
  }

  // Waits until `entry` is in the log; the log so far.
  std::vector<std::string> wait_for(const std::string& entry) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience,
                      [&] { return std::find(log_.begin(), log_.end(), entry) != log_.end(); });
    return log_;
  }
  std::vector<std::string> log_so_far() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  void log(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
    changed_.notify_all();
  }

  OnTurn on_turn_;
  TcpListener listener_;
  std::optional<StopSignals> stop_;
  std::map<std::uint64_t, bool> seen_;  // serve's thread only
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::thread thread_;
};

bool before(const std::vector<std::string>& log, const std::string& first,
            const std::string& second) {
  const auto a = std::find(log.begin(), log.end(), first);
  const auto b = std::find(log.begin(), log.end(), second);
  return a != log.end() && b != log.end() && a < b;
}

// Each read takes no more than the caller allows, and what it does not
// allow stays with the system, unread, the peer's end of stream too, and
// does not wake the loop meanwhile.
TEST(Serve, ReadsOnlyWhatTheCallerAllows) {
  std::atomic<bool> allowed{false};
  std::atomic<int> asked{0};
  ServeLoop loop([&](std::uint64_t id) {
    if (id == 2) ++asked;
    ConnectionTurn turn;
    turn.read_at_most = id == 1 ? 3 : allowed ? 100 : 0;
    return turn;
  });
  ASSERT_TRUE(loop.started());
  loop.connect("abcdefghij").close();
  auto log = loop.wait_for("1 end peer_closed");
  EXPECT_EQ(log, (std::vector<std::string>{"1 accepted", "1 data abc", "1 data def", "1 data ghi",
                                           "1 data j", "1 end peer_closed"}));

  loop.connect("hello").close();
  loop.wait_for("2 accepted");
  const int asked_before = asked;
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(loop.log_so_far().back(), "2 accepted");
  // A few turns at most (Windows looks at its stop request every 100 ms),
  // not a loop spinning on bytes it may not read.
  EXPECT_LT(asked - asked_before, 20);
  allowed = true;
  // Only a new peer wakes a loop that watches nothing else.
  TcpStream third = loop.connect();
  log = loop.wait_for("2 end peer_closed");
  EXPECT_TRUE(before(log, "2 data hello", "2 end peer_closed"));
}

// A connection past its deadline with nothing to read is ended; one with
// bytes waiting is read first, however late the loop comes to it.
TEST(Serve, DeadlinesEndOnlyConnectionsWithNothingToRead) {
  const Clock::time_point deadline = Clock::now() + milliseconds(300);
  ServeLoop loop([&](std::uint64_t id) {
    ConnectionTurn turn;
    turn.deadline = deadline;
    // 1 is left unread until its deadline has passed.
    if (id == 1 && Clock::now() < deadline) turn.read_at_most = 0;
    return turn;
  });
  ASSERT_TRUE(loop.started());
  TcpStream late = loop.connect("late");
  loop.wait_for("1 accepted");
  TcpStream silent = loop.connect();
  const auto log = loop.wait_for("1 end timed_out");
  EXPECT_TRUE(before(log, "1 data late", "1 end timed_out"));
  EXPECT_NE(std::find(log.begin(), log.end(), "2 end timed_out"), log.end());
  EXPECT_GE(Clock::now(), deadline);
}

// With the table full, a new peer takes the place of the connection idle
// longest, once that has been idle long enough; one that is busy (no
// idle_since) is never evicted, and a peer that finds none to evict waits
// in the backlog until one is.
TEST(Serve, AFullTableMakesRoomByEvictingTheLongestIdle) {
  ConnectionLimits limits;
  limits.max_connections = 2;
  limits.evict_after = milliseconds(200);
  std::map<std::uint64_t, Clock::time_point> first_seen;  // serve's thread only
  ServeLoop loop(
      [&](std::uint64_t id) {
        ConnectionTurn turn;
        const Clock::time_point seen = first_seen.try_emplace(id, Clock::now()).first->second;
        if (id != 1) turn.idle_since = seen;
        return turn;
      },
      limits);
  ASSERT_TRUE(loop.started());
  TcpStream busy = loop.connect();
  loop.wait_for("1 accepted");
  TcpStream idle = loop.connect();
  loop.wait_for("2 accepted");
  TcpStream third = loop.connect("c");
  TcpStream fourth = loop.connect("d");
  const auto log = loop.wait_for("4 data d");
  EXPECT_TRUE(before(log, "2 end evicted", "3 data c")) << log.size();
  EXPECT_TRUE(before(log, "3 end evicted", "4 data d")) << log.size();
  EXPECT_EQ(std::find(log.begin(), log.end(), "1 end evicted"), log.end());
}

// A connection closed while the caller still holds some of its bytes
// (between on_data and the frame's end) resets its peer, so that a sender
// waiting for the end of stream learns that what it sent was not handed
// on; one the caller holds nothing of ends in order. That holds for any
// close, the process's own end included.
TEST(Serve, AConnectionClosedWhileItsBytesAreHeldResetsItsPeer) {
  struct Case {
    const char* name;
    bool holds;  // whether the caller holds the bytes it was given
    PeerEnd expected;
  };
  const std::vector<Case> cases = {
      {"holding_part_of_a_frame", true, PeerEnd::Reset},
      {"between_frames", false, PeerEnd::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> holding{false};
    std::map<std::uint64_t, Clock::time_point> first_seen;  // serve's thread only
    ServeLoop loop([&](std::uint64_t id) {
      ConnectionTurn turn;
      const Clock::time_point seen = first_seen.try_emplace(id, Clock::now()).first->second;
      if (!holding) turn.idle_since = seen;
      return turn;
    });
    ASSERT_TRUE(loop.started());
    TcpStream peer = loop.connect();
    loop.wait_for("1 accepted");
    holding = c.holds;
    ASSERT_TRUE(peer.write_all("ab", 2).has_value());
    loop.wait_for("1 data ab");
    EXPECT_EQ(peer.finish_sending(kPatience), c.expected);
    const auto log = loop.wait_for("1 end peer_closed");
    EXPECT_TRUE(before(log, "1 data ab", "1 end peer_closed"));
  }
}

// A peer that resets the connection before its bytes were read takes them
// back: a sender that gave up waiting for the end of stream has stored its
// message elsewhere, so what the system still holds of it is not handed
// on, though some systems (Linux) would hand it over. Bytes of a peer that
// only ended its side are read as ever.
TEST(Serve, BytesAPeerTookBackByResettingAreNotHandedOn) {
  struct Case {
    const char* name;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"ended_in_order", false},
      {"reset", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> allowed{false};
    ServeLoop loop([&](std::uint64_t) {
      ConnectionTurn turn;
      turn.read_at_most = allowed ? 100 : 0;
      return turn;
    });
    ASSERT_TRUE(loop.started());
    TcpStream peer = loop.connect("abc");
    loop.wait_for("1 accepted");
    EXPECT_EQ(peer.finish_sending(milliseconds(0)), PeerEnd::StillOpen);
    if (c.reset) peer.close_with_reset();
    // Time for the reset to arrive before the bytes are let in.
    std::this_thread::sleep_for(milliseconds(200));
    allowed = true;
    // Only a new peer wakes a loop that watches nothing else.
    TcpStream waker = loop.connect();
    loop.wait_for("2 accepted");
    const auto log = loop.wait_for(c.reset ? "1 end withdrawn" : "1 end peer_closed");
    const bool handed_on = std::find(log.begin(), log.end(), "1 data abc") != log.end();
    EXPECT_EQ(handed_on, !c.reset);
    if (c.reset) {
      // Where the system drops the bytes with the reset, the read fails.
      const bool ended = std::find(log.begin(), log.end(), "1 end withdrawn") != log.end() ||
                         std::find(log.begin(), log.end(), "1 end failed") != log.end();
      EXPECT_TRUE(ended);
    }
  }
}

}  // namespace
}  // namespace kiv::platform
