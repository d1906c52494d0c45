// TCP client sockets: numeric socket addresses, connecting with a time
// limit, writing whole buffers, and ending the sending side with a bounded
// wait for the peer to end its side too. What the peer sends is read only
// to be passed over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/sys_error.h"
#include "common/platform/unique_handle.h"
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

// The text that parse_socket_address reads back: "a.b.c.d:port" or
// "[ipv6]:port" (with "%scope" inside the brackets when there is one).
std::string format_socket_address(const SocketAddress& address);

// A port number: decimal digits only (leading zeros allowed, as the standard
// socket-address parsers allow them), 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The system's IPv6 text parser (inet_pton), for parse_socket_address: true
// when `host` (no brackets, no scope) is an IPv6 address, stored in `bytes`.
bool parse_ipv6_host(const std::string& host, unsigned char (&bytes)[16]);

// The system's address text writer (inet_ntop), for format_socket_address:
// the host alone, without brackets, scope or port.
std::string format_ip_host(const SocketAddress& address);

// The socket handle as an integer wide enough for every system's kind (a
// descriptor on POSIX, a SOCKET on Windows); -1 holds nothing.
struct SocketTraits {
  using Value = std::intptr_t;
  static constexpr Value invalid() { return -1; }
  static void close(Value socket);
};
using UniqueSocket = UniqueHandle<SocketTraits>;

// How a peer answered the end of what this side sent (finish_sending).
enum class PeerEnd {
  Closed,     // it ended its side in turn: it read everything this side sent
  Reset,      // the connection was reset or broke: it may not have read it all
  StillOpen,  // the time ran out, or it sent more than is read, before its end
};

// A connected TCP stream. Move-only; closes its socket when destroyed or
// when another stream is move-assigned over it.
class TcpStream final {
 public:
  TcpStream() = default;
  explicit TcpStream(std::intptr_t handle) : socket_(handle) {}

  bool is_open() const { return socket_.valid(); }
  // Closes the socket now; a closed stream stays closed.
  void close() { socket_.reset(); }
  // Closes the socket now with a reset rather than an orderly end, so that
  // a peer that has not yet read what this side sent learns that it was
  // taken back.
  void close_with_reset();
  // Writes all `size` bytes, repeating interrupted and partial writes. A peer
  // that has closed its end yields an error, never a signal.
  Result<void, SysError> write_all(const void* data, std::size_t size);
  // The same, but a write that makes no progress for `stall_limit` (the peer
  // has stopped reading and every buffer is full) fails. Bytes written before
  // the stall may have reached the peer.
  Result<void, SysError> write_all(const void* data, std::size_t size,
                                   std::chrono::milliseconds stall_limit);
  // Ends this side's sending (the peer reads end of stream after the bytes
  // written), then waits at most `limit` for the peer's end of stream,
  // passing over up to 64 KiB that it sends meanwhile. Closed: the peer
  // closed in turn, and as a system resets a connection closed with bytes
  // unread, it read them all. Reset: the connection was reset or failed (or
  // the stream is closed), and the peer may not have read them. StillOpen:
  // neither within `limit`, or the peer sent more than is passed over.
  // Afterwards the stream takes no more writes; only closing is left.
  PeerEnd finish_sending(std::chrono::milliseconds limit);

  std::intptr_t handle() const { return socket_.get(); }

 private:
  UniqueSocket socket_;
};

// Opens a TCP connection to `address`, giving up after `limit`. Returns the
// connected stream, or the error (refused, unreachable, timed out) whose text
// names the address.
Result<TcpStream, SysError> connect_tcp(const SocketAddress& address,
                                        std::chrono::milliseconds limit);

}  // namespace kiv::platform
