// TCP client sockets, the portable half: numeric socket addresses (the text
// rules are checked and written here; only the IPv6 form goes to the
// system's parser, and only the host's text comes from the system's writer),
// the connect's deadline, the whole-buffer write loops and the wait for the
// peer's end of stream, over the system calls of socket_system.h.
#include "common/platform/socket.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/platform/socket_system.h"
#include "common/text/text.h"

namespace kiv::platform {
namespace {

// Four dot-separated decimal octets of one to three digits, no leading
// zeros, each at most 255, stored in `bytes`. Checked here because the
// system parsers' acceptance of other forms differs between C libraries.
bool parse_strict_ipv4(std::string_view text, unsigned char (&bytes)[16]) {
  int octets = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    const auto octet = parse_decimal(part, 255);
    if (!octet || octets == 4) return false;
    bytes[octets++] = static_cast<unsigned char>(*octet);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return octets == 4;
}

namespace sys = socket_system;
using Clock = std::chrono::steady_clock;

// How much a peer may send while finish_sending waits for its end: enough
// for any reply a listener might give; beyond it the peer is talking, not
// closing, and the wait ends.
constexpr std::size_t kMostPassedOver = 64 * 1024;

// `limit` from now. A limit beyond what the clock can still count saturates
// at the clock's end instead of wrapping into the past (which would give up
// at once); a negative one is now.
Clock::time_point deadline_after(std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  const auto room = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return now + std::clamp(limit, std::chrono::milliseconds::zero(), room);
}

// Rounded up, so that a wait never ends just short of its deadline and
// spins through the last fraction of a millisecond.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// Sends all `size` bytes. With a `stall_limit`, no send waits for buffer
// room; a wait for room is bounded instead and starts over after progress.
Result<void, SysError> send_all(std::intptr_t socket, const char* next, std::size_t size,
                                std::optional<std::chrono::milliseconds> stall_limit) {
  while (size > 0) {
    std::size_t sent = 0;
    auto status = sys::send_some(socket, next, size, stall_limit.has_value(), sent);
    if (!status) return error_of(std::move(status));
    if (*status == sys::SendStatus::Interrupted) continue;
    if (*status == sys::SendStatus::NoRoom) {
      auto waited = sys::wait_for_room(socket, *stall_limit);
      if (!waited) return error_of(std::move(waited));
      if (*waited == sys::Waited::TimedOut) {
        return Err{system_error(sys::kTimedOut, "write failed: no progress for " +
                                                    std::to_string(stall_limit->count()) + " ms")};
      }
      continue;
    }
    if (sent == 0) return Err{refused("write failed: the connection accepted no bytes")};
    next += sent;
    size -= sent;
  }
  return {};
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_decimal(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The system's parser reads up to a NUL byte, which would cut the host
  // short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  SocketAddress address;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    std::string_view port = text.substr(close + 2);
    // A numeric scope id may follow the address: "[fe80::1%2]:80".
    if (std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      auto scope = parse_decimal(host.substr(percent + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      address.scope_id = static_cast<std::uint32_t>(*scope);
      host = host.substr(0, percent);
    }
    if (host.empty() || !parse_ipv6_host(std::string(host), address.bytes)) return std::nullopt;
    auto parsed_port = parse_port(port);
    if (!parsed_port) return std::nullopt;
    address.ipv6 = true;
    address.port = *parsed_port;
    return address;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!parse_strict_ipv4(text.substr(0, colon), address.bytes)) return std::nullopt;
  auto parsed_port = parse_port(text.substr(colon + 1));
  if (!parsed_port) return std::nullopt;
  address.port = *parsed_port;
  return address;
}

std::string format_socket_address(const SocketAddress& address) {
  std::string out;
  if (address.ipv6) out += '[';
  out += format_ip_host(address);
  if (address.ipv6 && address.scope_id != 0) out += '%' + std::to_string(address.scope_id);
  if (address.ipv6) out += ']';
  out += ':';
  out += std::to_string(address.port);
  return out;
}

Result<void, SysError> TcpStream::write_all(const void* data, std::size_t size) {
  if (!is_open()) return Err{system_error(sys::kNotOpen, "write on a closed socket")};
  return send_all(handle(), static_cast<const char*>(data), size, std::nullopt);
}

Result<void, SysError> TcpStream::write_all(const void* data, std::size_t size,
                                            std::chrono::milliseconds stall_limit) {
  if (!is_open()) return Err{system_error(sys::kNotOpen, "write on a closed socket")};
  const std::intptr_t socket = handle();
  if (auto no_wait = sys::set_send_waits(socket, false); !no_wait) return no_wait;
  struct Restore {
    std::intptr_t socket;
    ~Restore() { (void)sys::set_send_waits(socket, true); }
  } restore{socket};
  return send_all(socket, static_cast<const char*>(data), size, stall_limit);
}

void TcpStream::close_with_reset() {
  if (!is_open()) return;
  sys::set_reset_on_close(handle());
  close();
}

PeerEnd TcpStream::finish_sending(std::chrono::milliseconds limit) {
  if (!is_open()) return PeerEnd::Reset;
  const std::intptr_t socket = handle();
  const auto deadline = deadline_after(limit);
  // A connection reset before this point fails the shutdown itself.
  if (!sys::shutdown_send(socket) || !sys::set_receive_no_wait(socket)) return PeerEnd::Reset;
  char buffer[4096];
  std::size_t passed_over = 0;
  for (;;) {
    const auto left = std::max(left_until(deadline), std::chrono::milliseconds::zero());
    auto waited = sys::wait_readable(socket, left);
    if (!waited || *waited == sys::Readable::Failed) return PeerEnd::Reset;
    if (*waited == sys::Readable::Ready) {
      std::size_t received = 0;
      auto status = sys::receive_some(socket, buffer, sizeof buffer, received);
      if (!status) return PeerEnd::Reset;
      if (*status == sys::ReceiveStatus::Received) {
        if (received == 0) return PeerEnd::Closed;
        passed_over += received;
        if (passed_over > kMostPassedOver) return PeerEnd::StillOpen;
        continue;
      }
    }
    if (Clock::now() >= deadline) return PeerEnd::StillOpen;
  }
}

Result<TcpStream, SysError> connect_tcp(const SocketAddress& address,
                                        std::chrono::milliseconds limit) {
  const auto deadline = deadline_after(limit);
  const std::string where = "connect to " + format_socket_address(address);

  UniqueSocket socket;
  auto connected = sys::start_connect(address, where, socket);
  if (!connected) return error_of(std::move(connected));
  if (!*connected) {
    // The connect goes on in the background (an interrupted connect does
    // too); wait until it has ended or the time is up. A long wait goes in
    // turns, and the deadline alone decides when it is over.
    for (;;) {
      const auto left = left_until(deadline);
      if (left.count() <= 0) return Err{SysError{sys::kTimedOut, where + ": timed out"}};
      auto waited = sys::wait_connected(socket.get(), left, where);
      if (!waited) return error_of(std::move(waited));
      if (*waited == sys::Waited::Ready) break;
    }
    if (const int error = sys::connect_error(socket.get()); error != 0) {
      return Err{system_error(error, where)};
    }
  }
  // Writes have no time limit: back to blocking mode for them.
  if (auto blocking = sys::make_blocking(socket.get(), where); !blocking) {
    return error_of(std::move(blocking));
  }
  return TcpStream(socket.release());
}

}  // namespace kiv::platform
