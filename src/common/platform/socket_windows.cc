// TCP client sockets on Windows: Winsock, started once per process; a
// non-blocking connect bounded by select(), and whole-buffer writes (Windows
// raises no signal for a closed peer).
#include "common/platform/socket.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/platform/sockaddr_windows.h"
#include "common/platform/win32.h"

namespace kiv::platform {
// Winsock must be started before the first socket call; it stays started
// until the process ends. The first failure is kept and reported each time.
int winsock_error() {
  static const int error = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return error;
}

std::string format_ip_host(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes, text, sizeof text);
  return text;
}

bool set_nonblocking(SOCKET socket, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(socket, FIONBIO, &mode) == 0;
}

bool parse_ipv6_host(const std::string& host, unsigned char (&bytes)[16]) {
  return host.size() < INET6_ADDRSTRLEN && ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

void SocketTraits::close(Value socket) { ::closesocket(static_cast<SOCKET>(socket)); }

Result<void, SysError> TcpStream::write_all(const void* data, std::size_t size) {
  if (!is_open()) return Err{system_error(WSAENOTSOCK, "write on a closed socket")};
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    const int written = ::send(static_cast<SOCKET>(handle()), next, chunk, 0);
    if (written == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return Err{win::last_socket_error("write failed")};
    }
    if (written == 0) return Err{refused("write failed: the connection accepted no bytes")};
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Result<void, SysError> TcpStream::write_all(const void* data, std::size_t size,
                                            std::chrono::milliseconds stall_limit) {
  if (!is_open()) return Err{system_error(WSAENOTSOCK, "write on a closed socket")};
  const auto socket = static_cast<SOCKET>(handle());
  // Non-blocking for this call only, so that each send takes what the
  // buffers hold room for and only the wait for room is bounded.
  if (!set_nonblocking(socket, true)) return Err{win::last_socket_error("write failed")};
  struct Restore {
    SOCKET socket;
    ~Restore() { set_nonblocking(socket, false); }
  } restore{socket};
  const auto limit = std::clamp<std::chrono::milliseconds::rep>(stall_limit.count(), 0,
                                                                std::numeric_limits<int>::max());
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    const int written = ::send(socket, next, chunk, 0);
    if (written == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error == WSAEINTR) continue;
      if (error != WSAEWOULDBLOCK) return Err{win::last_socket_error("write failed")};
      // The wait starts over after each bit of progress.
      WSAPOLLFD entry{};
      entry.fd = socket;
      entry.events = POLLWRNORM;
      const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(limit));
      if (ready == SOCKET_ERROR) return Err{win::last_socket_error("write failed")};
      if (ready == 0) {
        return Err{system_error(WSAETIMEDOUT, "write failed: no progress for " +
                                                  std::to_string(stall_limit.count()) + " ms")};
      }
      continue;
    }
    if (written == 0) return Err{refused("write failed: the connection accepted no bytes")};
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Result<TcpStream, SysError> connect_tcp(const SocketAddress& address,
                                        std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const auto deadline = now + std::clamp(limit, std::chrono::milliseconds::zero(), room);
  const std::string where = "connect to " + format_socket_address(address);

  if (const int error = winsock_error(); error != 0) {
    return Err{system_error(error, where)};
  }
  // Not inheritable, so no child started meanwhile keeps the connection open.
  const SOCKET socket = ::WSASocketW(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP,
                                     nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return Err{win::last_socket_error(where)};
  TcpStream stream(static_cast<std::intptr_t>(socket));
  if (!set_nonblocking(socket, true)) return Err{win::last_socket_error(where)};

  sockaddr_storage storage;
  const int length = to_sockaddr(address, storage);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      return Err{win::last_socket_error(where)};
    }
    // Writable: connected; in the exception set: the connect failed.
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Err{SysError{WSAETIMEDOUT, where + ": timed out"}};
      // A wait longer than an hour goes in turns; the deadline alone decides.
      const auto turn = std::min<std::chrono::milliseconds::rep>(left.count(), 3'600'000);
      timeval wait{static_cast<long>(turn / 1000), static_cast<long>((turn % 1000) * 1000)};
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(socket, &writable);
      FD_SET(socket, &failed);
      const int ready = ::select(0, nullptr, &writable, &failed, &wait);
      if (ready == SOCKET_ERROR) return Err{win::last_socket_error(where)};
      if (ready == 0) continue;
      break;
    }
    int error = 0;
    int error_length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &error_length) != 0) {
      error = ::WSAGetLastError();
    }
    if (error != 0) {
      return Err{system_error(error, where)};
    }
  }
  if (!set_nonblocking(socket, false)) return Err{win::last_socket_error(where)};
  return stream;
}

}  // namespace kiv::platform
