// TCP client sockets on POSIX: strict numeric address parsing, a connect
// bounded by poll(), and whole-buffer writes that never raise SIGPIPE.
#include "common/platform/socket.h"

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

std::string system_message(int error) { return std::system_category().message(error); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only (no sign, no blank), at most `max`. Leading zeros are
// allowed, as the standard socket-address parsers allow them in ports.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Four dot-separated decimal octets of one to three digits, no leading
// zeros, each at most 255. Checked here because inet_pton's acceptance of
// such forms differs between C libraries.
bool is_strict_ipv4(std::string_view text) {
  int octets = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (!parse_decimal(part, 255)) return false;
    ++octets;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return octets == 4;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_decimal(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// The sockaddr form of `address`; returns its length.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    std::memcpy(&in6->sin6_addr, address.bytes, 16);
    in6->sin6_scope_id = address.scope_id;
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(address.port);
  std::memcpy(&in4->sin_addr, address.bytes, 4);
  return sizeof(sockaddr_in);
}

std::string describe(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes, text, sizeof text);
  std::string out;
  if (address.ipv6) out += '[';
  out += text;
  if (address.ipv6) out += ']';
  out += ':';
  out += std::to_string(address.port);
  return out;
}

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

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    std::string_view port = text.substr(close + 2);
    // A numeric scope id may follow the address: "[fe80::1%2]:80".
    if (std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      auto scope = parse_decimal(host.substr(percent + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      address.scope_id = *scope;
      host = host.substr(0, percent);
    }
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string host_text(host);
    if (inet_pton(AF_INET6, host_text.c_str(), address.bytes) != 1) return std::nullopt;
    auto parsed_port = parse_port(port);
    if (!parsed_port) return std::nullopt;
    address.ipv6 = true;
    address.port = *parsed_port;
    return address;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!is_strict_ipv4(host)) return std::nullopt;
  std::string host_text(host);
  if (inet_pton(AF_INET, host_text.c_str(), address.bytes) != 1) return std::nullopt;
  auto parsed_port = parse_port(text.substr(colon + 1));
  if (!parsed_port) return std::nullopt;
  address.port = *parsed_port;
  return address;
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    // The socket held so far must not leak when another takes its place.
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (handle_ == kInvalid) return;
  // No retry on EINTR: on Linux the descriptor is released regardless, and
  // a second close could hit a descriptor another thread just opened.
  ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

Result<void, std::string> TcpStream::write_all(const void* data, std::size_t size) {
  if (!is_open()) return Err{std::string("write on a closed socket")};
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::send(static_cast<int>(handle_), next, size, kSendFlags);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Err{"write failed: " + system_message(errno)};
    }
    if (written == 0) return Err{std::string("write failed: the connection accepted no bytes")};
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Result<TcpStream, std::string> connect_tcp(const SocketAddress& address,
                                           std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // A limit beyond what the clock can still count saturates at the clock's
  // end instead of wrapping into the past (which would give up at once).
  const auto now = Clock::now();
  const auto room = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const auto deadline = now + std::clamp(limit, std::chrono::milliseconds::zero(), room);
  const std::string where = describe(address);

  int fd = open_stream_socket(address.ipv6 ? AF_INET6 : AF_INET);
  if (fd < 0) return Err{"connect to " + where + ": " + system_message(errno)};
  TcpStream stream(fd);
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

  sockaddr_storage storage;
  socklen_t length = to_sockaddr(address, storage);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    return Err{"connect to " + where + ": " + system_message(errno)};
  }
  if (rc != 0) {
    // The connect goes on in the background (an interrupted connect does
    // too); wait until the socket is writable or the time is up.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Err{"connect to " + where + ": timed out"};
      // poll() takes an int of milliseconds: a longer wait goes in turns,
      // and the deadline alone decides when it is over.
      const auto turn =
          std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max());
      pollfd entry{fd, POLLOUT, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(turn));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Err{"connect to " + where + ": " + system_message(errno)};
      }
      if (ready == 0) continue;
      break;
    }
    int error = 0;
    socklen_t error_length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) error = errno;
    if (error != 0) return Err{"connect to " + where + ": " + system_message(error)};
  }
  // Writes have no time limit: back to blocking mode for them.
  if (!set_nonblocking(fd, false)) return Err{"connect to " + where + ": " + system_message(errno)};
  return stream;
}

}  // namespace kiv::platform
