// The system calls under the loopback listeners (loopback_listener.cc),
// declared once and defined in loopback_listener_posix.cc and
// loopback_listener_windows.cc. Each failure to set a listener up throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/socket.h"

namespace kiv::testing::loopback_system {

// How long one wait for a connection or for bytes lasts at most, so that the
// listener's thread sees a request to stop soon.
constexpr int kPollMs = 20;

// The loopback address of the kind asked for (127.0.0.1 or ::1), with `port`.
inline platform::SocketAddress loopback(bool ipv6, std::uint16_t port) {
  platform::SocketAddress address;
  address.ipv6 = ipv6;
  if (ipv6) {
    address.bytes[15] = 1;
  } else {
    address.bytes[0] = 127;
    address.bytes[3] = 1;
  }
  address.port = port;
  return address;
}

// A backlog asking for the system's longest accept queue (SOMAXCONN).
constexpr int kLongestQueue = -1;

// A new socket bound to an unused port on the loopback address and listening
// with `backlog` (or kLongestQueue); `port` is the port. `receive_buffer`, when not 0, is the
// socket's receive buffer size.
platform::UniqueSocket listen_on_loopback(bool ipv6, int backlog, int receive_buffer,
                                          std::uint16_t& port);

// Makes blocking accepts and reads on `socket` give up after kPollMs (where
// the waits are not bounded by accept_soon and read_soon themselves).
void wake_in_turns(const platform::UniqueSocket& socket);

// A connection accepted within about kPollMs; nothing when none came.
platform::UniqueSocket accept_soon(const platform::UniqueSocket& listener);

// True when `connection` has something to read (bytes, its end) within about
// kPollMs.
bool readable_soon(const platform::UniqueSocket& connection);

// Sends all of `bytes` on `connection`, waiting for room; false when the
// connection fails first.
bool send_all(const platform::UniqueSocket& connection, const std::string& bytes);

// Makes closing `connection` send a reset instead of an orderly end.
void reset_on_close(const platform::UniqueSocket& connection);

// Reads what `connection` sends within about kPollMs into `buffer`: the
// count, 0 when the connection has ended (closed or failed), -1 when nothing
// came yet.
long read_soon(const platform::UniqueSocket& connection, std::vector<char>& buffer);

// A non-blocking socket that has started connecting to 127.0.0.1:`port`;
// nothing when no socket could be made.
platform::UniqueSocket start_connect(std::uint16_t port);

// Waits up to `ms` for `socket` to be writable (its connect to complete).
void wait_writable(const platform::UniqueSocket& socket, int ms);

}  // namespace kiv::testing::loopback_system
