// Loopback listening on POSIX: a non-blocking listening socket, and one
// poll() loop over the stop pipe, the listener and every connection.
#include "common/platform/tcp_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/platform/sockaddr_posix.h"
#include "common/platform/unique_fd.h"

namespace kiv::platform {
namespace {

// Close-on-exec and non-blocking from birth, so that no child inherits it
// and no accept or read can hang the loop.
int open_socket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int accept_connection(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// How long the loop leaves the listener alone after an accept failed for
// want of descriptors or memory, instead of spinning on it.
constexpr int kAcceptPauseMs = 100;

struct Connection {
  std::uint64_t id;
  UniqueFd fd;
};

}  // namespace

Result<TcpListener, SysError> TcpListener::bind_loopback(const SocketAddress& address) {
  const std::string doing = "listen on " + format_socket_address(address);
  if (!is_loopback(address)) return Err{refused(doing + ": not a loopback address")};
  UniqueFd fd(open_socket(address.ipv6 ? AF_INET6 : AF_INET));
  if (!fd.valid()) return Err{last_system_error(doing)};
  // A listener that was just ended leaves its port in TIME_WAIT; a new one on
  // the same port must not be refused for that.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address.ipv6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(address, storage);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return Err{last_system_error(doing)};
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    return Err{last_system_error(doing)};
  }
  auto actual = from_sockaddr(bound);
  if (!actual) return Err{refused(doing + ": the system reports an unknown address")};
  TcpListener listener;
  listener.socket_.reset(fd.release());
  listener.address_ = *actual;
  return listener;
}

Result<void, SysError> serve(TcpListener& listener, const StopSignals& stop,
                             const ConnectionEvents& events) {
  std::vector<Connection> connections;
  std::vector<pollfd> entries;
  std::uint64_t next_id = 1;
  bool accept_paused = false;
  char buffer[65536];

  auto end_at = [&](std::size_t index, ConnectionEnd end) {
    const std::uint64_t id = connections[index].id;
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
    events.on_end(id, end);
  };

  while (!stop.requested()) {
    entries.clear();
    entries.push_back({static_cast<int>(stop.wake_handle()), POLLIN, 0});
    entries.push_back(
        {static_cast<int>(listener.handle()), static_cast<short>(accept_paused ? 0 : POLLIN), 0});
    for (const Connection& c : connections) entries.push_back({c.fd.get(), POLLIN, 0});
    const int ready = ::poll(entries.data(), entries.size(), accept_paused ? kAcceptPauseMs : -1);
    accept_paused = false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Err{last_system_error("wait for connections")};
    }
    if (stop.requested()) break;

    // Connections first, walking backwards so that ending one keeps the
    // indexes of those not yet looked at. entries[i + 2] is connections[i].
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (entries[i + 2].revents == 0) continue;
      const ssize_t n = ::read(connections[i].fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        if (!events.on_data(connections[i].id,
                            std::string_view(buffer, static_cast<std::size_t>(n)))) {
          end_at(i, ConnectionEnd::Dropped);
        }
      } else if (n == 0) {
        end_at(i, ConnectionEnd::PeerClosed);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end_at(i, ConnectionEnd::Failed);
      }
    }

    if (entries[1].revents != 0) {
      for (;;) {
        const int fd = accept_connection(static_cast<int>(listener.handle()));
        if (fd >= 0) {
          connections.push_back({next_id++, UniqueFd(fd)});
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_paused = true;
        }
        break;  // EAGAIN: nothing more waits; anything else: try next turn
      }
    }
  }

  while (!connections.empty()) end_at(connections.size() - 1, ConnectionEnd::Stopped);
  return {};
}

}  // namespace kiv::platform
