// Tests of the TCP client sockets: address parsing, connecting, writing,
// and the wait for the peer's end of stream.
#include "common/platform/socket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using kiv::testing::LoopbackListener;

struct GoodAddress {
  const char* name;
  const char* text;
  bool ipv6;
  std::array<unsigned char, 16> bytes;
  std::uint32_t scope_id;
  std::uint16_t port;
};

TEST(ParseSocketAddress, AcceptsNumericAddresses) {
  const GoodAddress cases[] = {
      {"ipv4 loopback", "127.0.0.1:8080", false, {127, 0, 0, 1}, 0, 8080},
      {"ipv4 zeros", "0.0.0.0:0", false, {0, 0, 0, 0}, 0, 0},
      {"ipv4 top", "255.255.255.255:65535", false, {255, 255, 255, 255}, 0, 65535},
      {"port with leading zeros", "10.1.2.3:0080", false, {10, 1, 2, 3}, 0, 80},
      {"ipv6 loopback", "[::1]:9", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 9},
      {"ipv6 full",
       "[2001:db8:0:0:0:0:0:ff]:443",
       true,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff},
       0,
       443},
      {"ipv6 mapped ipv4",
       "[::ffff:1.2.3.4]:1",
       true,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4},
       0,
       1},
      {"ipv6 numeric scope",
       "[fe80::1%3]:22",
       true,
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       3,
       22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_socket_address(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->ipv6, c.ipv6);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->scope_id, c.scope_id);
    EXPECT_EQ(0, std::memcmp(parsed->bytes, c.bytes.data(), c.ipv6 ? 16 : 4));
  }
}

TEST(ParseSocketAddress, RefusesEverythingElse) {
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    std::string_view text;
  } cases[] = {
      {"empty", ""},
      // The system's parser reads up to a NUL byte; the text must end there.
      {"ipv6 cut short by a NUL byte", "[::ff\0junk]:1"sv},
      {"ipv4 cut short by a NUL byte", "1.2.3.4\0:1"sv},
      {"NUL byte in the port", "1.2.3.4:1\0"sv},
      {"no port", "127.0.0.1"},
      {"empty port", "127.0.0.1:"},
      {"host name", "localhost:80"},
      {"leading zero octet", "127.0.0.01:80"},
      {"octal-looking octet", "010.0.0.1:80"},
      {"octet above 255", "256.0.0.1:80"},
      {"four-digit octet", "1000.0.0.1:80"},
      {"three octets", "1.2.3:80"},
      {"five octets", "1.2.3.4.5:80"},
      {"empty octet", "1..3.4:80"},
      {"trailing dot", "1.2.3.4.:80"},
      {"signed octet", "+1.2.3.4:80"},
      {"hex octet", "0x7f.0.0.1:80"},
      {"port above 65535", "127.0.0.1:65536"},
      {"huge port", "127.0.0.1:99999999999999999999"},
      {"signed port", "127.0.0.1:+80"},
      {"negative port", "127.0.0.1:-1"},
      {"blank before port", "127.0.0.1: 80"},
      {"blank after port", "127.0.0.1:80 "},
      {"leading blank", " 127.0.0.1:80"},
      {"port garbage", "127.0.0.1:80x"},
      {"two colons", "127.0.0.1::80"},
      {"ipv6 without brackets", "::1:80"},
      {"ipv6 without port", "[::1]"},
      {"ipv6 empty port", "[::1]:"},
      {"ipv6 unclosed", "[::1:80"},
      {"ipv6 empty", "[]:80"},
      {"ipv6 bad group", "[::g]:80"},
      {"ipv6 blank", "[ ::1]:80"},
      {"ipv6 text after bracket", "[::1]x:80"},
      {"ipv6 named scope", "[fe80::1%eth0]:80"},
      {"ipv6 empty scope", "[fe80::1%]:80"},
      {"ipv4 in brackets", "[127.0.0.1]:80"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_socket_address(c.text).has_value()) << c.name << ": " << c.text;
  }
}

SocketAddress address_of(const std::string& text) {
  auto parsed = parse_socket_address(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SocketAddress{});
}

TEST(ConnectTcp, WritesReachTheListener) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "ipv6" : "ipv4");
    std::unique_ptr<LoopbackListener> listener;
    try {
      listener = std::make_unique<LoopbackListener>(LoopbackListener::Mode::Record, ipv6);
    } catch (const std::exception&) {
      if (ipv6) GTEST_SKIP() << "no IPv6 loopback here";
      throw;
    }
    auto stream = connect_tcp(address_of(listener->address()), 2000ms);
    ASSERT_TRUE(stream.has_value()) << stream.error().text;
    std::string text = "one whole buffer";
    ASSERT_TRUE(stream->write_all(text.data(), text.size()).has_value());
    ASSERT_TRUE(stream->write_all(text.data(), 0).has_value());
    stream->close();
    EXPECT_FALSE(stream->is_open());
    auto received = listener->wait_for(1, 5s);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], text);
  }
}

TEST(ConnectTcp, LargeWriteArrivesWhole) {
  LoopbackListener listener(LoopbackListener::Mode::Record);
  auto stream = connect_tcp(address_of(listener.address()), 2000ms);
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  std::string text(8 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(stream->write_all(text.data(), text.size()).has_value());
  stream->close();
  auto received = listener.wait_for(1, 10s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == text);
}

TEST(ConnectTcp, RefusedPortIsAnError) {
  SocketAddress address =
      address_of("127.0.0.1:" + std::to_string(kiv::testing::refused_loopback_port()));
  auto stream = connect_tcp(address, 2000ms);
  ASSERT_FALSE(stream.has_value());
  EXPECT_NE(stream.error().text.find("127.0.0.1"), std::string::npos) << stream.error().text;
}

TEST(ConnectTcp, StalledConnectTimesOut) {
  kiv::testing::StalledListener stalled;
  auto stream = connect_tcp(address_of(stalled.address()), 200ms);
  ASSERT_FALSE(stream.has_value());
  EXPECT_NE(stream.error().text.find("timed out"), std::string::npos) << stream.error().text;
}

TEST(ConnectTcp, LimitsBeyondTheClockStillConnect) {
  LoopbackListener listener(LoopbackListener::Mode::Record);
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"largest limit", std::chrono::milliseconds::max()},
      {"a thousand years",
       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24) * 365 * 1000)},
      {"just past one poll", std::chrono::milliseconds(std::numeric_limits<int>::max()) + 10ms},
  };
  for (const auto& c : cases) {
    auto stream = connect_tcp(address_of(listener.address()), c.limit);
    EXPECT_TRUE(stream.has_value())
        << c.name << ": " << (stream.has_value() ? "" : stream.error().text);
  }
  EXPECT_EQ(listener.wait_for(std::size(cases), 5s).size(), std::size(cases));
}

TEST(ConnectTcp, NoTimeLeftGivesUpAtOnce) {
  kiv::testing::StalledListener stalled;
  for (auto limit : {0ms, -5ms, std::chrono::milliseconds::min()}) {
    auto stream = connect_tcp(address_of(stalled.address()), limit);
    ASSERT_FALSE(stream.has_value()) << limit.count();
    EXPECT_NE(stream.error().text.find("timed out"), std::string::npos) << stream.error().text;
  }
}

TEST(ConnectTcp, LimitBeyondOnePollIsWaitedOut) {
  // poll() counts milliseconds in an int: a limit past that must not be cut
  // down to what happens to fit.
  auto stalled = std::make_unique<kiv::testing::StalledListener>();
  const SocketAddress address = address_of(stalled->address());
  const auto limit = std::chrono::milliseconds(std::int64_t{1} << 32) + 100ms;
  auto pending = std::async(std::launch::async, [&] { return connect_tcp(address, limit); });
  EXPECT_EQ(pending.wait_for(600ms), std::future_status::timeout)
      << "gave up long before its limit";
  // Without a listener the connect's next SYN is refused, which ends it.
  stalled.reset();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto stream = pending.get();
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text.find("timed out"), std::string::npos) << stream.error().text;
}

TEST(TcpStream, WriteToAResetPeerFailsWithoutASignal) {
  // SIGPIPE keeps its default action here, which would end this program.
  LoopbackListener listener(LoopbackListener::Mode::CloseAtOnce, false, 4096);
  // A reset that beats the connect's own completion fails the connect
  // instead; only a connected stream tests the write, so try again.
  auto stream = connect_tcp(address_of(listener.address()), 2000ms);
  std::size_t attempts = 1;
  for (; !stream.has_value() && attempts < 50; ++attempts) {
    stream = connect_tcp(address_of(listener.address()), 2000ms);
  }
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  ASSERT_EQ(listener.wait_for(attempts, 5s).size(), attempts);
  std::string chunk(1 << 16, 'x');
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    failed = !stream->write_all(chunk.data(), chunk.size()).has_value();
  }
  EXPECT_TRUE(failed);
}

// After its bytes, the writer ends its side and learns from the peer's
// answer whether they were read: an end of stream, a reset, or nothing
// within the limit.
TEST(TcpStream, FinishSendingTellsHowThePeerEnded) {
  using Mode = LoopbackListener::Mode;
  const struct {
    const char* name;
    Mode mode;
    std::chrono::milliseconds limit;
    PeerEnd end;
    bool peer_ended_first = false;  // its end arrives before the bytes are written
  } cases[] = {
      {"reads and closes", Mode::Record, 10s, PeerEnd::Closed},
      {"replies, then closes", Mode::ReplyThenClose, 10s, PeerEnd::Closed},
      {"closes with the bytes unread", Mode::CloseUnread, 10s, PeerEnd::Reset},
      {"resets after reading", Mode::ResetAfterReading, 10s, PeerEnd::Reset},
      {"ended before the bytes were written", Mode::EndAtOnce, 10s, PeerEnd::Reset, true},
      {"talks past what is passed over", Mode::TalkThenClose, 10s, PeerEnd::StillOpen},
      {"never closes", Mode::KeepOpen, 300ms, PeerEnd::StillOpen},
      {"never closes, no time given", Mode::KeepOpen, 0ms, PeerEnd::StillOpen},
  };
  const std::string text = "the whole of what is sent";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackListener listener(c.mode);
    auto stream = connect_tcp(address_of(listener.address()), 2000ms);
    ASSERT_TRUE(stream.has_value()) << stream.error().text;
    if (c.peer_ended_first) std::this_thread::sleep_for(200ms);
    // Into a connection whose peer has ended the write may still succeed;
    // the peer's answer to the bytes is what tells.
    const bool written = stream->write_all(text.data(), text.size()).has_value();
    if (!c.peer_ended_first) {
      ASSERT_TRUE(written);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->finish_sending(c.limit), c.end);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.end == PeerEnd::StillOpen && c.mode == Mode::KeepOpen) {
      EXPECT_GE(took, c.limit) << "gave up before its limit";
    } else {
      // The answer ends the wait, not the limit.
      EXPECT_LT(took, c.limit);
    }
    // No more writes once this side has ended.
    EXPECT_FALSE(stream->write_all(text.data(), text.size()).has_value());
    stream->close();
    if (c.mode == Mode::Record || c.mode == Mode::KeepOpen) {
      const auto received = listener.wait_for(1, 5s);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0], text);
    }
  }
}

TEST(TcpStream, ClosedStreamRefusesWrites) {
  TcpStream stream;
  EXPECT_FALSE(stream.is_open());
  char byte = 0;
  EXPECT_FALSE(stream.write_all(&byte, 1).has_value());
  EXPECT_EQ(stream.finish_sending(0ms), PeerEnd::Reset);
  stream.close();
  EXPECT_FALSE(stream.is_open());
}

TEST(TcpStream, MoveAssignmentClosesTheOldSocket) {
  LoopbackListener listener(LoopbackListener::Mode::Record);
  auto first = connect_tcp(address_of(listener.address()), 2000ms);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_TRUE(first->write_all("A", 1).has_value());
  auto second = connect_tcp(address_of(listener.address()), 2000ms);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  ASSERT_TRUE(second->write_all("B", 1).has_value());

  TcpStream held = std::move(*first);
  EXPECT_FALSE(first->is_open());
  held = std::move(*second);
  EXPECT_FALSE(second->is_open());
  EXPECT_TRUE(held.is_open());

  // The first connection ended with the assignment, while the second is
  // still open in `held`.
  auto received = listener.wait_for(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "A");
  EXPECT_EQ(listener.finished(), 1u);

  held.close();
  received = listener.wait_for(2, 5s);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], "B");
}

TEST(TcpStream, MoveConstructionTransfersTheSocket) {
  LoopbackListener listener(LoopbackListener::Mode::Record);
  auto connected = connect_tcp(address_of(listener.address()), 2000ms);
  ASSERT_TRUE(connected.has_value()) << connected.error().text;
  std::intptr_t handle = connected->handle();
  TcpStream moved(std::move(*connected));
  EXPECT_EQ(moved.handle(), handle);
  EXPECT_FALSE(connected->is_open());
  ASSERT_TRUE(moved.write_all("xyz", 3).has_value());
  moved = TcpStream();
  auto received = listener.wait_for(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "xyz");
}

}  // namespace
}  // namespace kiv::platform
