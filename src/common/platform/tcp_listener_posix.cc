// Loopback listening on POSIX: a non-blocking listening socket, and one
// poll() over the stop pipe, the listener and every connection per turn.
#include "common/platform/tcp_listener_system.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/platform/sockaddr_posix.h"
#include "common/platform/tcp_listener.h"

namespace kiv::platform {

std::size_t connection_capacity() {
  // Descriptors kept back for what the listener opens beside its peers: its
  // standard streams, the stop pipe, the spool and registry databases.
  constexpr rlim_t kReserve = 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024 - kReserve;
  const rlim_t soft = limit.rlim_cur;
  if (soft == RLIM_INFINITY || soft > rlim_t{1} << 30) return std::size_t{1} << 30;
  if (soft < 2 * kReserve) return static_cast<std::size_t>(soft / 2);
  return static_cast<std::size_t>(soft - kReserve);
}

}  // namespace kiv::platform

namespace kiv::platform::listener_system {
namespace {

// How long the loop leaves the listener alone while it cannot take a new
// connection (out of descriptors or memory, or every one held busy),
// instead of spinning on it.
constexpr int kAcceptPauseMs = 100;

}  // namespace

Result<UniqueSocket, SysError> open_listening(const SocketAddress& address,
                                              const std::string& doing) {
  // Close-on-exec and non-blocking from birth, so that no child inherits it
  // and no accept can hang the loop.
  UniqueSocket socket(
      ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return Err{last_system_error(doing)};
  const int fd = static_cast<int>(socket.get());
  // A listener that was just ended leaves its port in TIME_WAIT; a new one on
  // the same port must not be refused for that.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address.ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(address, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return Err{last_system_error(doing)};
  }
  return socket;
}

Result<std::optional<SocketAddress>, SysError> bound_address(std::intptr_t socket,
                                                             const std::string& doing) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Err{last_system_error(doing)};
  }
  return from_sockaddr(bound);
}

Result<void, SysError> wait(std::intptr_t listener, bool accept_paused, const StopSignals& stop,
                            bool watch_stop, int limit_ms,
                            const std::vector<std::intptr_t>& connections, Turn& turn) {
  // The stop pipe wakes the wait (once a stop is known it would wake every
  // wait, so it asks for nothing then); a paused listener stays in the set
  // asking for nothing, and the pause ends the wait. poll() passes over a
  // negative descriptor, which is how a connection left unwatched stays out.
  std::vector<pollfd> entries;
  entries.reserve(connections.size() + 2);
  entries.push_back(
      {static_cast<int>(stop.wake_handle()), static_cast<short>(watch_stop ? POLLIN : 0), 0});
  entries.push_back(
      {static_cast<int>(listener), static_cast<short>(accept_paused ? 0 : POLLIN), 0});
  for (const std::intptr_t c : connections) entries.push_back({static_cast<int>(c), POLLIN, 0});
  turn.listener = false;
  turn.readable.assign(connections.size(), false);
  int timeout = limit_ms;
  if (accept_paused && (timeout < 0 || timeout > kAcceptPauseMs)) timeout = kAcceptPauseMs;
  if (::poll(entries.data(), entries.size(), timeout) < 0) {
    if (errno == EINTR) return {};
    return Err{last_system_error("wait for connections")};
  }
  turn.listener = entries[1].revents != 0;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    turn.readable[i] = entries[i + 2].revents != 0;
  }
  return {};
}

ReadStatus read_some(std::intptr_t connection, char* buffer, std::size_t capacity,
                     std::size_t& size) {
  const ssize_t n = ::read(static_cast<int>(connection), buffer, capacity);
  if (n > 0) {
    size = static_cast<std::size_t>(n);
    return ReadStatus::Data;
  }
  if (n == 0) return ReadStatus::Closed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadStatus::Again;
  return ReadStatus::Failed;
}

bool peer_reset(std::intptr_t connection) {
  // An error is reported whatever was asked for, and a wait of 0 only looks.
  pollfd entry{static_cast<int>(connection), 0, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLERR) != 0;
}

void set_reset_on_close(std::intptr_t connection, bool reset) {
  // A zero linger time makes close() send a reset rather than a FIN.
  const ::linger option{reset ? 1 : 0, 0};
  ::setsockopt(static_cast<int>(connection), SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

Accepted accept_one(std::intptr_t listener) {
  const int fd =
      ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) return {AcceptStatus::Accepted, UniqueSocket(fd)};
  if (errno == EINTR || errno == ECONNABORTED) return {AcceptStatus::Retry, {}};
  if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
    return {AcceptStatus::Pause, {}};
  }
  return {AcceptStatus::Done, {}};  // EAGAIN: nothing more waits; anything else: next turn
}

}  // namespace kiv::platform::listener_system
