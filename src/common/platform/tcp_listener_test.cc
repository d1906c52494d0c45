// Loopback listening: which addresses count as loopback, and a listener that
// refuses the others and reports the port the system picked.
#include "common/platform/tcp_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace kiv::platform
