// Loopback listeners for tests and benchmarks, on POSIX sockets.
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kiv::testing {
namespace {

constexpr int kPollMs = 20;

// Binds a new socket to an unused port on the loopback address and listens.
platform::UniqueSocket listen_on_loopback(bool ipv6, int backlog, int receive_buffer,
                                          std::uint16_t& port) {
  platform::UniqueSocket owner(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!owner.valid()) throw std::runtime_error("socket failed");
  const int fd = static_cast<int>(owner.get());
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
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
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    throw std::runtime_error(std::string("loopback listen failed: ") + std::strerror(errno));
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return owner;
}

std::string loopback_address(bool ipv6, std::uint16_t port) {
  return (ipv6 ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port);
}

}  // namespace

LoopbackListener::LoopbackListener(Mode mode, bool ipv6, int receive_buffer)
    : mode_(mode), ipv6_(ipv6) {
  socket_ = listen_on_loopback(ipv6, SOMAXCONN, receive_buffer, port_);
  timeval wake{0, kPollMs * 1000};
  setsockopt(static_cast<int>(socket_.get()), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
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
    // accept4 itself waits (the listening socket has a receive timeout), so
    // a waiting connection costs no extra poll.
    platform::UniqueSocket accepted(
        accept4(static_cast<int>(socket_.get()), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) continue;
    const int conn = static_cast<int>(accepted.get());
    std::string bytes;
    if (mode_ == Mode::CloseAtOnce) {
      // A zero linger makes the close send a reset, so the writer fails.
      linger hard{1, 0};
      setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      // The pause lets the connecting side finish its connect before the
      // reset lands; on two busy cores this thread otherwise wins that race
      // so often that the connect itself fails, and the write is never tried.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else if (mode_ == Mode::NeverRead) {
      // Held open, unread, until the listener goes: the writer's buffers
      // fill and its writes stop making progress.
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    } else {
      // Blocking reads that wake now and then to see whether to stop: one
      // system call per chunk keeps up with a sender in a tight loop.
      timeval wake{0, kPollMs * 1000};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
      while (!stop_) {
        ssize_t n = read(conn, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        if (mode_ == Mode::Record) bytes.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
    accepted.reset();
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(bytes));
    }
    changed_.notify_all();
  }
}

std::uint16_t refused_loopback_port() {
  std::uint16_t port = 0;
  (void)listen_on_loopback(false, 1, 0, port);  // closed again at once
  return port;
}

StalledListener::StalledListener() {
  // With a backlog of 0 the accept queue takes one connection; the SYNs of
  // every later connect are dropped until the queue drains, which it never
  // does here.
  socket_ = listen_on_loopback(false, 0, 0, port_);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port_);
  for (int i = 0; i < 2; ++i) {
    platform::UniqueSocket filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!filler.valid()) continue;
    connect(static_cast<int>(filler.get()), reinterpret_cast<sockaddr*>(&target), sizeof target);
    fillers_.push_back(std::move(filler));
  }
  // Let the fillers' handshakes land in the queue before anyone else comes.
  for (const auto& filler : fillers_) {
    pollfd entry{static_cast<int>(filler.get()), POLLOUT, 0};
    poll(&entry, 1, 100);
  }
}

// The fillers and the listening socket close with their owners.
StalledListener::~StalledListener() = default;

std::string StalledListener::address() const { return loopback_address(false, port_); }

}  // namespace kiv::testing
