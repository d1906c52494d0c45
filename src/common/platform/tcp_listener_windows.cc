// Loopback listening on Windows: a non-blocking Winsock listening socket,
// and one WSAPoll() loop over the listener and every connection that looks
// at the stop request between turns (an event cannot be polled with sockets).
#include <utility>
#include <vector>

#include "common/platform/sockaddr_windows.h"
#include "common/platform/tcp_listener.h"
#include "common/platform/win32.h"

namespace kiv::platform {
namespace {

// How often the loop looks at the stop request while nothing happens, and how
// long it leaves the listener alone after an accept failed for want of
// sockets or memory, instead of spinning on it.
constexpr INT kTurnMs = 100;

struct Connection {
  std::uint64_t id;
  UniqueSocket socket;
};

// Not inheritable, so that no child started meanwhile keeps it open.
void keep_from_children(SOCKET socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Result<TcpListener, SysError> TcpListener::bind_loopback(const SocketAddress& address) {
  const std::string doing = "listen on " + format_socket_address(address);
  if (!is_loopback(address)) return Err{refused(doing + ": not a loopback address")};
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
  sockaddr_storage bound{};
  int bound_length = sizeof bound;
  if (::getsockname(raw, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    return Err{win::last_socket_error(doing)};
  }
  auto actual = from_sockaddr(bound);
  if (!actual) return Err{refused(doing + ": the system reports an unknown address")};
  TcpListener listener;
  listener.socket_ = std::move(socket);
  listener.address_ = *actual;
  return listener;
}

Result<void, SysError> serve(TcpListener& listener, const StopSignals& stop,
                             const ConnectionEvents& events) {
  std::vector<Connection> connections;
  std::vector<WSAPOLLFD> entries;
  std::uint64_t next_id = 1;
  bool accept_paused = false;
  char buffer[65536];
  const auto listening = static_cast<SOCKET>(listener.handle());

  auto end_at = [&](std::size_t index, ConnectionEnd end) {
    const std::uint64_t id = connections[index].id;
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
    events.on_end(id, end);
  };

  while (!stop.requested()) {
    entries.clear();
    // A paused listener is left out of the set (WSAPoll refuses an entry
    // that asks for nothing).
    if (!accept_paused) entries.push_back(WSAPOLLFD{listening, POLLRDNORM, 0});
    const std::size_t first = entries.size();
    for (const Connection& c : connections) {
      entries.push_back(WSAPOLLFD{static_cast<SOCKET>(c.socket.get()), POLLRDNORM, 0});
    }
    int ready = 0;
    if (entries.empty()) {
      ::Sleep(kTurnMs);
    } else {
      ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), kTurnMs);
    }
    const bool listener_ready = !accept_paused && ready > 0 && entries[0].revents != 0;
    accept_paused = false;
    if (ready == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return Err{win::last_socket_error("wait for connections")};
    }
    if (stop.requested()) break;
    if (ready == 0) continue;

    // Connections first, walking backwards so that ending one keeps the
    // indexes of those not yet looked at.
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (entries[first + i].revents == 0) continue;
      const int n =
          ::recv(static_cast<SOCKET>(connections[i].socket.get()), buffer, sizeof buffer, 0);
      if (n > 0) {
        if (!events.on_data(connections[i].id,
                            std::string_view(buffer, static_cast<std::size_t>(n)))) {
          end_at(i, ConnectionEnd::Dropped);
        }
      } else if (n == 0) {
        end_at(i, ConnectionEnd::PeerClosed);
      } else {
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAEINTR) end_at(i, ConnectionEnd::Failed);
      }
    }

    if (listener_ready) {
      for (;;) {
        const SOCKET accepted = ::accept(listening, nullptr, nullptr);
        if (accepted != INVALID_SOCKET) {
          UniqueSocket owned(static_cast<std::intptr_t>(accepted));
          keep_from_children(accepted);
          // Accepted sockets inherit the listener's non-blocking mode; made
          // sure of, since a blocking read would hold up every other peer.
          if (!set_nonblocking(accepted, true)) continue;
          connections.push_back({next_id++, std::move(owned)});
          continue;
        }
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR || error == WSAECONNRESET) continue;
        if (error == WSAEMFILE || error == WSAENOBUFS) accept_paused = true;
        break;  // WSAEWOULDBLOCK: nothing more waits; anything else: next turn
      }
    }
  }

  while (!connections.empty()) end_at(connections.size() - 1, ConnectionEnd::Stopped);
  return {};
}

}  // namespace kiv::platform
