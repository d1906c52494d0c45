// TCP client sockets: numeric socket addresses, connecting with a time
// limit, writing whole buffers. Nothing is ever read from a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv::platform {

// A numeric IPv4 or IPv6 socket address with its port.
struct SocketAddress {
  bool ipv6 = false;
  unsigned char bytes[16] = {};  // IPv4 uses the first four
  std::uint32_t scope_id = 0;    // IPv6 only
  std::uint16_t port = 0;
};

// Parses "a.b.c.d:port" or "[ipv6]:port". No name lookup; no leading zeros,
// signs or blanks that the standard parsers refuse; the port is 0 to 65535.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A connected TCP stream. Move-only; closes its socket when destroyed or
// when another stream is move-assigned over it.
class TcpStream final {
 public:
  TcpStream() = default;
  explicit TcpStream(std::intptr_t handle) : handle_(handle) {}
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  bool is_open() const { return handle_ != kInvalid; }
  // Closes the socket now; a closed stream stays closed.
  void close();
  // Writes all `size` bytes, repeating interrupted and partial writes. A peer
  // that has closed its end yields an error, never a signal. Returns the
  // system's message on failure.
  Result<void, std::string> write_all(const void* data, std::size_t size);

  std::intptr_t handle() const { return handle_; }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
};

// Opens a TCP connection to `address`, giving up after `limit`. Returns the
// connected stream, or the system's message (refused, unreachable, timed out).
Result<TcpStream, std::string> connect_tcp(const SocketAddress& address,
                                           std::chrono::milliseconds limit);

}  // namespace kiv::platform
