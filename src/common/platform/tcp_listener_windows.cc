// Loopback listening on Windows: a non-blocking Winsock listening socket,
// and one WSAPoll() over the listener and every connection per turn, with
// the stop request looked at between turns (an event cannot be polled with
// sockets).
#include "common/platform/tcp_listener_system.h"

#include <utility>
#include <vector>

#include "common/platform/sockaddr_windows.h"
#include "common/platform/tcp_listener.h"
#include "common/platform/win32.h"

namespace kiv::platform {

// Sockets are handles here, with no per-process limit of the descriptor
// kind; a fixed number keeps the bound on what connections hold.
std::size_t connection_capacity() { return 4096; }

}  // namespace kiv::platform

namespace kiv::platform::listener_system {
namespace {

// How often the loop looks at the stop request while nothing happens, and how
// long it leaves the listener alone after an accept failed for want of
// sockets or memory, instead of spinning on it.
constexpr INT kTurnMs = 100;

// Not inheritable, so that no child started meanwhile keeps it open.
void keep_from_children(SOCKET socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Result<UniqueSocket, SysError> open_listening(const SocketAddress& address,
                                              const std::string& doing) {
  if (const int error = winsock_error(); error != 0) return Err{system_error(error, doing)};
  const SOCKET raw = ::WSASocketW(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP,
                                  nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return Err{win::last_socket_error(doing)};
  UniqueSocket socket(static_cast<std::intptr_t>(raw));
  // Windows lets a new listener take a port in TIME_WAIT anyway; what must be
  // refused is a second listener on a port in use (SO_REUSEADDR would allow
  // that here).
  BOOL one = TRUE;
  ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
  if (address.ipv6) {
    ::setsockopt(raw, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  if (!set_nonblocking(raw, true)) return Err{win::last_socket_error(doing)};
  sockaddr_storage storage;
  const int length = to_sockaddr(address, storage);
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(raw, SOMAXCONN) != 0) {
    return Err{win::last_socket_error(doing)};
  }
  return socket;
}

Result<std::optional<SocketAddress>, SysError> bound_address(std::intptr_t socket,
                                                             const std::string& doing) {
  sockaddr_storage bound{};
  int length = sizeof bound;
  if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&bound), &length) !=
      0) {
    return Err{win::last_socket_error(doing)};
  }
  return from_sockaddr(bound);
}

Result<void, SysError> wait(std::intptr_t listener, bool accept_paused, const StopSignals&, bool,
                            int limit_ms, const std::vector<std::intptr_t>& connections,
                            Turn& turn) {
  const INT timeout = limit_ms >= 0 && limit_ms < kTurnMs ? static_cast<INT>(limit_ms) : kTurnMs;
  // A paused listener and unwatched connections are left out of the set
  // (WSAPoll refuses an entry that asks for nothing); `watched` maps each
  // connection entry back to its connection.
  std::vector<WSAPOLLFD> entries;
  std::vector<std::size_t> watched;
  entries.reserve(connections.size() + 1);
  watched.reserve(connections.size());
  if (!accept_paused) entries.push_back(WSAPOLLFD{static_cast<SOCKET>(listener), POLLRDNORM, 0});
  const std::size_t first = entries.size();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (connections[i] < 0) continue;
    entries.push_back(WSAPOLLFD{static_cast<SOCKET>(connections[i]), POLLRDNORM, 0});
    watched.push_back(i);
  }
  turn.listener = false;
  turn.readable.assign(connections.size(), false);
  int ready = 0;
  if (entries.empty()) {
    ::Sleep(static_cast<DWORD>(timeout));
  } else {
    ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout);
  }
  if (ready == SOCKET_ERROR) {
    if (::WSAGetLastError() == WSAEINTR) return {};
    return Err{win::last_socket_error("wait for connections")};
  }
  if (ready == 0) return {};
  turn.listener = !accept_paused && entries[0].revents != 0;
  for (std::size_t k = 0; k < watched.size(); ++k) {
    turn.readable[watched[k]] = entries[first + k].revents != 0;
  }
  return {};
}

ReadStatus read_some(std::intptr_t connection, char* buffer, std::size_t capacity,
                     std::size_t& size) {
  const int n = ::recv(static_cast<SOCKET>(connection), buffer, static_cast<int>(capacity), 0);
  if (n > 0) {
    size = static_cast<std::size_t>(n);
    return ReadStatus::Data;
  }
  if (n == 0) return ReadStatus::Closed;
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINTR) return ReadStatus::Again;
  return ReadStatus::Failed;
}

bool peer_reset(std::intptr_t connection) {
  // WSAPoll refuses an entry that asks for nothing; a wait of 0 only looks.
  WSAPOLLFD entry{static_cast<SOCKET>(connection), POLLRDNORM, 0};
  return ::WSAPoll(&entry, 1, 0) > 0 && (entry.revents & POLLERR) != 0;
}

void set_reset_on_close(std::intptr_t connection, bool reset) {
  // A zero linger time makes closesocket() abort the connection.
  const ::linger option{static_cast<u_short>(reset ? 1 : 0), 0};
  ::setsockopt(static_cast<SOCKET>(connection), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&option), sizeof option);
}

Accepted accept_one(std::intptr_t listener) {
  const SOCKET accepted = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (accepted != INVALID_SOCKET) {
    UniqueSocket owned(static_cast<std::intptr_t>(accepted));
    keep_from_children(accepted);
    // Accepted sockets inherit the listener's non-blocking mode; made sure
    // of, since a blocking read would hold up every other peer.
    if (!set_nonblocking(accepted, true)) return {AcceptStatus::Retry, {}};
    return {AcceptStatus::Accepted, std::move(owned)};
  }
  const int error = ::WSAGetLastError();
  if (error == WSAEINTR || error == WSAECONNRESET) return {AcceptStatus::Retry, {}};
  if (error == WSAEMFILE || error == WSAENOBUFS) return {AcceptStatus::Pause, {}};
  return {AcceptStatus::Done, {}};  // WSAEWOULDBLOCK: nothing more waits; anything else: next turn
}

}  // namespace kiv::platform::listener_system
