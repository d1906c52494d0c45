// The loopback listeners' socket calls on Winsock.
#include "support/loopback_system.h"

#include <cstring>
#include <stdexcept>
#include <string>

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
  sockaddr_storage storage{};
  int length = 0;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  if (backlog == kLongestQueue) backlog = SOMAXCONN;
  if (::bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    fail("loopback listen failed");
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return owner;
}

// Every wait here is a select() bounded by itself.
void wake_in_turns(const platform::UniqueSocket&) {}

platform::UniqueSocket accept_soon(const platform::UniqueSocket& listener) {
  if (!readable_soon(as_socket(listener))) return {};
  return platform::UniqueSocket(
      static_cast<std::intptr_t>(::accept(as_socket(listener), nullptr, nullptr)));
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
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port);
  platform::UniqueSocket socket = open_socket(AF_INET);
  u_long nonblocking = 1;
  ::ioctlsocket(as_socket(socket), FIONBIO, &nonblocking);
  ::connect(as_socket(socket), reinterpret_cast<sockaddr*>(&target), sizeof target);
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
