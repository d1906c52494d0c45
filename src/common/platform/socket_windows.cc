// TCP client sockets on Windows: Winsock, started once per process; the
// system's IPv6 text parser and writer, non-blocking connects waited for
// with select(), sends (Windows raises no signal for a closed peer), and the
// half-close and receives that wait for the peer's end.
#include "common/platform/socket_system.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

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

namespace socket_system {
namespace {

// Waits up to `limit` for `events` on `socket`; a reset or a closed peer
// counts as ready too (WSAPoll reports them whatever was asked).
Result<Waited, SysError> poll_for(std::intptr_t socket, SHORT events,
                                  std::chrono::milliseconds limit, const char* doing) {
  const auto wait =
      std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, std::numeric_limits<int>::max());
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(socket);
  entry.events = events;
  const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(wait));
  if (ready == SOCKET_ERROR) return Err{win::last_socket_error(doing)};
  return ready == 0 ? Waited::TimedOut : Waited::Ready;
}

}  // namespace

const int kNotOpen = WSAENOTSOCK;
const int kTimedOut = WSAETIMEDOUT;

Result<bool, SysError> start_connect(const SocketAddress& address, const std::string& where,
                                     UniqueSocket& socket) {
  if (const int error = winsock_error(); error != 0) {
    return Err{system_error(error, where)};
  }
  // Not inheritable, so no child started meanwhile keeps the connection open.
  const SOCKET raw = ::WSASocketW(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP,
                                  nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return Err{win::last_socket_error(where)};
  socket.reset(static_cast<std::intptr_t>(raw));
  if (!set_nonblocking(raw, true)) return Err{win::last_socket_error(where)};
  sockaddr_storage storage;
  const int length = to_sockaddr(address, storage);
  if (::connect(raw, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return Err{win::last_socket_error(where)};
  return false;
}

Result<Waited, SysError> wait_connected(std::intptr_t socket, std::chrono::milliseconds limit,
                                        const std::string& where) {
  // Writable: connected; in the exception set: the connect failed. A wait
  // longer than an hour is cut to that; the caller waits in turns.
  const auto turn = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 3'600'000);
  timeval wait{static_cast<long>(turn / 1000), static_cast<long>((turn % 1000) * 1000)};
  const auto raw = static_cast<SOCKET>(socket);
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(raw, &writable);
  FD_SET(raw, &failed);
  const int ready = ::select(0, nullptr, &writable, &failed, &wait);
  if (ready == SOCKET_ERROR) return Err{win::last_socket_error(where)};
  return ready == 0 ? Waited::TimedOut : Waited::Ready;
}

int connect_error(std::intptr_t socket) {
  int error = 0;
  int error_length = sizeof error;
  if (::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&error), &error_length) != 0) {
    error = ::WSAGetLastError();
  }
  return error;
}

Result<void, SysError> make_blocking(std::intptr_t socket, const std::string& where) {
  if (!set_nonblocking(static_cast<SOCKET>(socket), false)) {
    return Err{win::last_socket_error(where)};
  }
  return {};
}

Result<void, SysError> set_send_waits(std::intptr_t socket, bool wait) {
  if (!set_nonblocking(static_cast<SOCKET>(socket), !wait)) {
    return Err{win::last_socket_error("write failed")};
  }
  return {};
}

Result<SendStatus, SysError> send_some(std::intptr_t socket, const char* data, std::size_t size,
                                       bool no_wait, std::size_t& sent) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  const int written = ::send(static_cast<SOCKET>(socket), data, chunk, 0);
  if (written != SOCKET_ERROR) {
    sent = static_cast<std::size_t>(written);
    return SendStatus::Sent;
  }
  const int error = ::WSAGetLastError();
  if (error == WSAEINTR) return SendStatus::Interrupted;
  if (no_wait && error == WSAEWOULDBLOCK) return SendStatus::NoRoom;
  return Err{win::last_socket_error("write failed")};
}

Result<Waited, SysError> wait_for_room(std::intptr_t socket, std::chrono::milliseconds limit) {
  return poll_for(socket, POLLWRNORM, limit, "write failed");
}

Result<void, SysError> shutdown_send(std::intptr_t socket) {
  if (::shutdown(static_cast<SOCKET>(socket), SD_SEND) != 0) {
    return Err{win::last_socket_error("shutdown failed")};
  }
  return {};
}

void set_reset_on_close(std::intptr_t socket) {
  // A zero linger time makes closesocket() abort the connection.
  const ::linger option{1, 0};
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&option), sizeof option);
}

Result<void, SysError> set_receive_no_wait(std::intptr_t socket) {
  if (!set_nonblocking(static_cast<SOCKET>(socket), true)) {
    return Err{win::last_socket_error("read failed")};
  }
  return {};
}

Result<ReceiveStatus, SysError> receive_some(std::intptr_t socket, char* data, std::size_t size,
                                             std::size_t& received) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  const int got = ::recv(static_cast<SOCKET>(socket), data, chunk, 0);
  if (got != SOCKET_ERROR) {
    received = static_cast<std::size_t>(got);
    return ReceiveStatus::Received;
  }
  // A peer that closed with bytes unread, or was ended outright, resets the
  // connection: WSAECONNRESET (or WSAECONNABORTED), an error like any other.
  const int error = ::WSAGetLastError();
  if (error == WSAEINTR) return ReceiveStatus::Interrupted;
  if (error == WSAEWOULDBLOCK) return ReceiveStatus::Empty;
  return Err{win::last_socket_error("read failed")};
}

Result<Readable, SysError> wait_readable(std::intptr_t socket, std::chrono::milliseconds limit) {
  const auto wait =
      std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, std::numeric_limits<int>::max());
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(socket);
  entry.events = POLLRDNORM;
  const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(wait));
  if (ready == SOCKET_ERROR) return Err{win::last_socket_error("read failed")};
  if (ready == 0) return Readable::TimedOut;
  // An aborted connection raises POLLERR beside POLLHUP, an orderly end
  // POLLHUP alone; the receive after the wait tells a reset too
  // (WSAECONNRESET), except under Wine.
  return (entry.revents & (POLLERR | POLLNVAL)) != 0 ? Readable::Failed : Readable::Ready;
}

}  // namespace socket_system
}  // namespace kiv::platform
