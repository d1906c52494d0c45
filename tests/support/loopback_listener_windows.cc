// The loopback listeners' socket calls on Winsock.
#include "support/loopback_system.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/platform/sockaddr_windows.h"
#include "common/platform/win32.h"

namespace kiv::testing::loopback_system {
namespace {

void start_winsock() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
}

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " +
                           platform::win::error_message(static_cast<DWORD>(::WSAGetLastError())));
}

SOCKET as_socket(const platform::UniqueSocket& owner) { return static_cast<SOCKET>(owner.get()); }

platform::UniqueSocket open_socket(int family) {
  start_winsock();
  const SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) fail("socket");
  return platform::UniqueSocket(static_cast<std::intptr_t>(s));
}

// Waits up to one poll interval for `s` to be readable (or to have a
// connection to accept).
bool readable_soon(SOCKET s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval wait{0, kPollMs * 1000};
  return ::select(0, &set, nullptr, nullptr, &wait) > 0;
}

}  // namespace

platform::UniqueSocket listen_on_loopback(bool ipv6, int backlog, int receive_buffer,
                                          std::uint16_t& port) {
  platform::UniqueSocket owner = open_socket(ipv6 ? AF_INET6 : AF_INET);
  const SOCKET s = as_socket(owner);
  if (receive_buffer > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                 sizeof receive_buffer);
  }
  sockaddr_storage storage;
  int length = platform::to_sockaddr(loopback(ipv6, 0), storage);
  if (backlog == kLongestQueue) backlog = SOMAXCONN;
  if (::bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    fail("loopback listen failed");
  }
  port = platform::from_sockaddr(storage).value().port;
  return owner;
}

// Every wait here is a select() bounded by itself.
void wake_in_turns(const platform::UniqueSocket&) {}

platform::UniqueSocket accept_soon(const platform::UniqueSocket& listener) {
  if (!readable_soon(as_socket(listener))) return {};
  return platform::UniqueSocket(
      static_cast<std::intptr_t>(::accept(as_socket(listener), nullptr, nullptr)));
}

bool readable_soon(const platform::UniqueSocket& connection) {
  return readable_soon(as_socket(connection));
}

bool send_all(const platform::UniqueSocket& connection, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    const int n = ::send(as_socket(connection), bytes.data() + done, chunk, 0);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void reset_on_close(const platform::UniqueSocket& connection) {
  linger hard{1, 0};
  ::setsockopt(as_socket(connection), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
}

long read_soon(const platform::UniqueSocket& connection, std::vector<char>& buffer) {
  if (!readable_soon(as_socket(connection))) return -1;
  const int n = ::recv(as_socket(connection), buffer.data(), static_cast<int>(buffer.size()), 0);
  return n < 0 ? 0 : n;
}

platform::UniqueSocket start_connect(std::uint16_t port) {
  platform::UniqueSocket socket = open_socket(AF_INET);
  u_long nonblocking = 1;
  ::ioctlsocket(as_socket(socket), FIONBIO, &nonblocking);
  sockaddr_storage target;
  const int length = platform::to_sockaddr(loopback(false, port), target);
  ::connect(as_socket(socket), reinterpret_cast<sockaddr*>(&target), length);
  return socket;
}

void wait_writable(const platform::UniqueSocket& socket, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(as_socket(socket), &set);
  timeval wait{0, ms * 1000};
  ::select(0, nullptr, &set, nullptr, &wait);
}

}  // namespace kiv::testing::loopback_system
