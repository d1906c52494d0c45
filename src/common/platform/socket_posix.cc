// TCP client sockets on POSIX: the system's IPv6 text parser and writer, a
// connect bounded by poll(), and whole-buffer writes that
// never raise SIGPIPE.
#include "common/platform/socket.h"

#include "common/platform/sockaddr_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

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

Result<void, SysError> TcpStream::write_all(const void* data, std::size_t size) {
  if (!is_open()) return Err{system_error(EBADF, "write on a closed socket")};
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::send(static_cast<int>(handle()), next, size, kSendFlags);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Err{last_system_error("write failed")};
    }
    if (written == 0) return Err{refused("write failed: the connection accepted no bytes")};
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Result<void, SysError> TcpStream::write_all(const void* data, std::size_t size,
                                            std::chrono::milliseconds stall_limit) {
  if (!is_open()) return Err{system_error(EBADF, "write on a closed socket")};
  const int fd = static_cast<int>(handle());
  const char* next = static_cast<const char*>(data);
  // poll() takes an int of milliseconds.
  const int wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      stall_limit.count(), 0, std::numeric_limits<int>::max()));
  while (size > 0) {
    // Each write takes what the buffers hold room for and never blocks, so
    // only the wait for room is bounded, and it starts over after progress.
    ssize_t written = ::send(fd, next, size, kSendFlags | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Err{last_system_error("write failed")};
      pollfd entry{fd, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, wait);
      if (ready < 0 && errno != EINTR) return Err{last_system_error("write failed")};
      if (ready == 0) {
        return Err{system_error(ETIMEDOUT, "write failed: no progress for " +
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
  // A limit beyond what the clock can still count saturates at the clock's
  // end instead of wrapping into the past (which would give up at once).
  const auto now = Clock::now();
  const auto room = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const auto deadline = now + std::clamp(limit, std::chrono::milliseconds::zero(), room);
  const std::string where = "connect to " + format_socket_address(address);

  int fd = open_stream_socket(address.ipv6 ? AF_INET6 : AF_INET);
  if (fd < 0) return Err{last_system_error(where)};
  TcpStream stream(fd);
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

  sockaddr_storage storage;
  socklen_t length = to_sockaddr(address, storage);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    return Err{last_system_error(where)};
  }
  if (rc != 0) {
    // The connect goes on in the background (an interrupted connect does
    // too); wait until the socket is writable or the time is up.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Err{SysError{ETIMEDOUT, where + ": timed out"}};
      // poll() takes an int of milliseconds: a longer wait goes in turns,
      // and the deadline alone decides when it is over.
      const auto turn =
          std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max());
      pollfd entry{fd, POLLOUT, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(turn));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Err{last_system_error(where)};
      }
      if (ready == 0) continue;
      break;
    }
    int error = 0;
    socklen_t error_length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) error = errno;
    if (error != 0) return Err{system_error(error, where)};
  }
  // Writes have no time limit: back to blocking mode for them.
  if (!set_nonblocking(fd, false)) return Err{last_system_error(where)};
  return stream;
}

}  // namespace kiv::platform
