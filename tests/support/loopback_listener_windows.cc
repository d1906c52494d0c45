// Loopback listeners for tests and benchmarks, on Winsock.
#include <cstring>
#include <stdexcept>

#include "common/platform/win32.h"
#include "support/loopback_listener.h"

namespace kiv::testing {
namespace {

constexpr long kPollMs = 20;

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

// Binds a new socket to an unused port on the loopback address and listens.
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
  if (::bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    fail("loopback listen failed");
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return owner;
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

std::string loopback_address(bool ipv6, std::uint16_t port) {
  return (ipv6 ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port);
}

}  // namespace

LoopbackListener::LoopbackListener(Mode mode, bool ipv6, int receive_buffer)
    : mode_(mode), ipv6_(ipv6) {
  socket_ = listen_on_loopback(ipv6, SOMAXCONN, receive_buffer, port_);
  thread_ = std::thread([this] { run(); });
}

LoopbackListener::~LoopbackListener() {
  stop_ = true;
  thread_.join();
}

std::string LoopbackListener::address() const { return loopback_address(ipv6_, port_); }

std::size_t LoopbackListener::finished() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

std::vector<std::string> LoopbackListener::wait_for(std::size_t count,
                                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  return received_;
}

void LoopbackListener::run() {
  std::vector<char> buffer(1 << 16);
  while (!stop_) {
    if (!readable_soon(as_socket(socket_))) continue;
    const platform::UniqueSocket accepted(
        static_cast<std::intptr_t>(::accept(as_socket(socket_), nullptr, nullptr)));
    if (!accepted.valid()) continue;
    const SOCKET conn = as_socket(accepted);
    std::string bytes;
    if (mode_ == Mode::CloseAtOnce) {
      // A zero linger makes the close send a reset, so the writer fails; the
      // pause first lets the connecting side finish its connect.
      linger hard{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      while (!stop_) {
        if (!readable_soon(conn)) continue;
        const int n = ::recv(conn, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n <= 0) break;
        if (mode_ == Mode::Record) bytes.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(bytes));
    }
    changed_.notify_all();
  }
}

std::uint16_t refused_loopback_port() {
  std::uint16_t port = 0;
  listen_on_loopback(false, 1, 0, port);  // closed again at once
  return port;
}

StalledListener::StalledListener() {
  // A backlog of 0 takes one connection; later connects are not answered
  // until the queue drains, which it never does here.
  socket_ = listen_on_loopback(false, 0, 0, port_);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port_);
  for (int i = 0; i < 2; ++i) {
    platform::UniqueSocket filler = open_socket(AF_INET);
    u_long nonblocking = 1;
    ::ioctlsocket(as_socket(filler), FIONBIO, &nonblocking);
    ::connect(as_socket(filler), reinterpret_cast<sockaddr*>(&target), sizeof target);
    fillers_.push_back(std::move(filler));
  }
  // Let the fillers' handshakes land in the queue before anyone else comes.
  for (const auto& filler : fillers_) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(as_socket(filler), &set);
    timeval wait{0, 100 * 1000};
    ::select(0, nullptr, &set, nullptr, &wait);
  }
}

StalledListener::~StalledListener() = default;

std::string StalledListener::address() const { return loopback_address(false, port_); }

}  // namespace kiv::testing
