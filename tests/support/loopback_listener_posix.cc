// The loopback listeners' socket calls on POSIX.
#include "support/loopback_system.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/platform/sockaddr_posix.h"

namespace kiv::testing::loopback_system {

platform::UniqueSocket listen_on_loopback(bool ipv6, int backlog, int receive_buffer,
                                          std::uint16_t& port) {
  platform::UniqueSocket owner(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!owner.valid()) throw std::runtime_error("socket failed");
  const int fd = static_cast<int>(owner.get());
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_storage storage;
  socklen_t length = platform::to_sockaddr(loopback(ipv6, 0), storage);
  if (backlog == kLongestQueue) backlog = SOMAXCONN;
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    throw std::runtime_error(std::string("loopback listen failed: ") + std::strerror(errno));
  }
  port = platform::from_sockaddr(storage).value().port;
  return owner;
}

void wake_in_turns(const platform::UniqueSocket& socket) {
  timeval wake{0, kPollMs * 1000};
  setsockopt(static_cast<int>(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
}

platform::UniqueSocket accept_soon(const platform::UniqueSocket& listener) {
  // accept4 itself waits (the listening socket has a receive timeout), so
  // a waiting connection costs no extra poll.
  return platform::UniqueSocket(
      accept4(static_cast<int>(listener.get()), nullptr, nullptr, SOCK_CLOEXEC));
}

bool readable_soon(const platform::UniqueSocket& connection) {
  pollfd entry{static_cast<int>(connection.get()), POLLIN, 0};
  return poll(&entry, 1, kPollMs) > 0;
}

bool send_all(const platform::UniqueSocket& connection, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(static_cast<int>(connection.get()), bytes.data() + done,
                           bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void reset_on_close(const platform::UniqueSocket& connection) {
  linger hard{1, 0};
  setsockopt(static_cast<int>(connection.get()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

long read_soon(const platform::UniqueSocket& connection, std::vector<char>& buffer) {
  // A blocking read that the receive timeout (wake_in_turns) cuts short.
  const ssize_t n = read(static_cast<int>(connection.get()), buffer.data(), buffer.size());
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
  return n < 0 ? 0 : static_cast<long>(n);
}

platform::UniqueSocket start_connect(std::uint16_t port) {
  platform::UniqueSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return socket;
  sockaddr_storage target;
  const socklen_t length = platform::to_sockaddr(loopback(false, port), target);
  connect(static_cast<int>(socket.get()), reinterpret_cast<sockaddr*>(&target), length);
  return socket;
}

void wait_writable(const platform::UniqueSocket& socket, int ms) {
  pollfd entry{static_cast<int>(socket.get()), POLLOUT, 0};
  poll(&entry, 1, ms);
}

}  // namespace kiv::testing::loopback_system
