// TCP client sockets on POSIX: the system's IPv6 text parser and writer,
// non-blocking connects waited for with poll(), sends that never raise
// SIGPIPE, and the half-close and receives that wait for the peer's end.
#include "common/platform/socket_system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>

#include "common/platform/sockaddr_posix.h"

namespace kiv::platform {
namespace {

bool set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// Opens a stream socket that is close-on-exec and non-blocking from birth,
// where the system allows, so no child can inherit it.
int open_stream_socket(int family) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  return socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return fd;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || !set_nonblocking(fd, true)) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
#endif
}

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Waits up to `limit` for `events` on `socket`. poll() takes an int of
// milliseconds: a longer limit is cut to that, the callers wait in turns.
Result<socket_system::Waited, SysError> poll_for(std::intptr_t socket, short events,
                                                 std::chrono::milliseconds limit,
                                                 std::string_view doing) {
  const auto wait =
      std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, std::numeric_limits<int>::max());
  pollfd entry{static_cast<int>(socket), events, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(wait));
  if (ready < 0) {
    if (errno == EINTR) return socket_system::Waited::Interrupted;
    return Err{last_system_error(doing)};
  }
  return ready == 0 ? socket_system::Waited::TimedOut : socket_system::Waited::Ready;
}

}  // namespace

std::string format_ip_host(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes, text, sizeof text);
  return text;
}

bool parse_ipv6_host(const std::string& host, unsigned char (&bytes)[16]) {
  return host.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

void SocketTraits::close(Value socket) {
  // No retry on EINTR: on Linux the descriptor is released regardless, and
  // a second close could hit a descriptor another thread just opened.
  ::close(static_cast<int>(socket));
}

namespace socket_system {

const int kNotOpen = EBADF;
const int kTimedOut = ETIMEDOUT;

Result<bool, SysError> start_connect(const SocketAddress& address, const std::string& where,
                                     UniqueSocket& socket) {
  socket.reset(open_stream_socket(address.ipv6 ? AF_INET6 : AF_INET));
  if (!socket.valid()) return Err{last_system_error(where)};
  const int fd = static_cast<int>(socket.get());
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  sockaddr_storage storage;
  socklen_t length = to_sockaddr(address, storage);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  // An interrupted connect goes on in the background too.
  if (errno != EINPROGRESS && errno != EINTR) return Err{last_system_error(where)};
  return false;
}

Result<Waited, SysError> wait_connected(std::intptr_t socket, std::chrono::milliseconds limit,
                                        const std::string& where) {
  return poll_for(socket, POLLOUT, limit, where);
}

int connect_error(std::intptr_t socket) {
  int error = 0;
  socklen_t error_length = sizeof error;
  if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
    error = errno;
  }
  return error;
}

Result<void, SysError> make_blocking(std::intptr_t socket, const std::string& where) {
  if (!set_nonblocking(static_cast<int>(socket), false)) return Err{last_system_error(where)};
  return {};
}

Result<void, SysError> set_send_waits(std::intptr_t, bool) { return {}; }

Result<SendStatus, SysError> send_some(std::intptr_t socket, const char* data, std::size_t size,
                                       bool no_wait, std::size_t& sent) {
  const ssize_t written =
      ::send(static_cast<int>(socket), data, size, kSendFlags | (no_wait ? MSG_DONTWAIT : 0));
  if (written >= 0) {
    sent = static_cast<std::size_t>(written);
    return SendStatus::Sent;
  }
  if (errno == EINTR) return SendStatus::Interrupted;
  if (no_wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendStatus::NoRoom;
  return Err{last_system_error("write failed")};
}

Result<Waited, SysError> wait_for_room(std::intptr_t socket, std::chrono::milliseconds limit) {
  return poll_for(socket, POLLOUT, limit, "write failed");
}

Result<void, SysError> shutdown_send(std::intptr_t socket) {
  if (::shutdown(static_cast<int>(socket), SHUT_WR) != 0) {
    return Err{last_system_error("shutdown failed")};
  }
  return {};
}

void set_reset_on_close(std::intptr_t socket) {
  // A zero linger time makes close() send a reset rather than a FIN.
  const ::linger option{1, 0};
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

Result<void, SysError> set_receive_no_wait(std::intptr_t) { return {}; }

Result<ReceiveStatus, SysError> receive_some(std::intptr_t socket, char* data, std::size_t size,
                                             std::size_t& received) {
  const ssize_t got = ::recv(static_cast<int>(socket), data, size, MSG_DONTWAIT);
  if (got >= 0) {
    received = static_cast<std::size_t>(got);
    return ReceiveStatus::Received;
  }
  if (errno == EINTR) return ReceiveStatus::Interrupted;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveStatus::Empty;
  return Err{last_system_error("read failed")};
}

Result<Readable, SysError> wait_readable(std::intptr_t socket, std::chrono::milliseconds limit) {
  const auto wait =
      std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, std::numeric_limits<int>::max());
  pollfd entry{static_cast<int>(socket), POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(wait));
  if (ready < 0) {
    if (errno == EINTR) return Readable::Interrupted;
    return Err{last_system_error("read failed")};
  }
  if (ready == 0) return Readable::TimedOut;
  // A reset raises POLLERR; an orderly end only POLLIN (and POLLHUP once
  // both sides have ended).
  return (entry.revents & (POLLERR | POLLNVAL)) != 0 ? Readable::Failed : Readable::Ready;
}

}  // namespace socket_system
}  // namespace kiv::platform
