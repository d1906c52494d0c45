// The portable half of loopback listening: which addresses are loopback,
// binding, and the serve() loop over the system's calls.
#include "common/platform/tcp_listener.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "common/platform/tcp_listener_system.h"

namespace kiv::platform {
namespace {

struct Connection {
  std::uint64_t id;
  UniqueSocket socket;
};

}  // namespace

bool is_loopback(const SocketAddress& address) {
  if (!address.ipv6) return address.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (address.bytes[i] != 0) return false;
  }
  return address.bytes[15] == 1;
}

Result<TcpListener, SysError> TcpListener::bind_loopback(const SocketAddress& address) {
  const std::string doing = "listen on " + format_socket_address(address);
  if (!is_loopback(address)) return Err{refused(doing + ": not a loopback address")};
  auto socket = listener_system::open_listening(address, doing);
  if (!socket) return error_of(std::move(socket));
  auto actual = listener_system::bound_address(socket->get(), doing);
  if (!actual) return error_of(std::move(actual));
  if (!*actual) return Err{refused(doing + ": the system reports an unknown address")};
  TcpListener listener;
  listener.socket_ = std::move(*socket);
  listener.address_ = **actual;
  return listener;
}

Result<void, SysError> serve(TcpListener& listener, const StopSignals& stop,
                             const ConnectionEvents& events, const DrainLimits& drain) {
  namespace sys = listener_system;
  using Clock = std::chrono::steady_clock;
  std::vector<Connection> connections;
  std::vector<std::intptr_t> sockets;
  sys::Turn turn;
  std::uint64_t next_id = 1;
  bool accept_paused = false;
  char buffer[65536];
  // Set once a stop is requested: when the drain ends at the latest, and
  // when the last connection arrived.
  std::optional<Clock::time_point> drain_end;
  Clock::time_point last_arrival;

  auto end_at = [&](std::size_t index, ConnectionEnd end) {
    const std::uint64_t id = connections[index].id;
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
    events.on_end(id, end);
  };
  auto ms_until = [](Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };

  for (;;) {
    if (!drain_end && (stop.requested() || (events.should_stop && events.should_stop()))) {
      if (events.on_stopping) events.on_stopping();
      const Clock::time_point now = Clock::now();
      drain_end = now + drain.longest;
      last_arrival = now;
    }
    int limit_ms = -1;
    if (drain_end) {
      const Clock::time_point now = Clock::now();
      if (now >= *drain_end) break;
      if (connections.empty() && now >= last_arrival + drain.quiet) break;
      limit_ms = ms_until(std::min(*drain_end, last_arrival + drain.quiet));
      if (!connections.empty()) limit_ms = ms_until(*drain_end);
    }
    sockets.clear();
    for (const Connection& c : connections) sockets.push_back(c.socket.get());
    auto waited =
        sys::wait(listener.handle(), accept_paused, stop, !drain_end, limit_ms, sockets, turn);
    accept_paused = false;
    if (!waited) return waited;

    // Connections first, in the order they were accepted, so that messages
    // ready in the same turn are handed on as they arrived. Ended ones are
    // taken out after the walk, which keeps the turn's indexes valid.
    std::vector<std::pair<std::size_t, ConnectionEnd>> ended;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (!turn.readable[i]) continue;
      std::size_t size = 0;
      switch (sys::read_some(connections[i].socket.get(), buffer, sizeof buffer, size)) {
        case sys::ReadStatus::Data:
          if (!events.on_data(connections[i].id, std::string_view(buffer, size))) {
            ended.emplace_back(i, ConnectionEnd::Dropped);
          }
          break;
        case sys::ReadStatus::Closed:
          ended.emplace_back(i, ConnectionEnd::PeerClosed);
          break;
        case sys::ReadStatus::Failed:
          ended.emplace_back(i, ConnectionEnd::Failed);
          break;
        case sys::ReadStatus::Again:
          break;
      }
    }
    for (auto e = ended.rbegin(); e != ended.rend(); ++e) end_at(e->first, e->second);

    if (turn.listener) {
      for (;;) {
        sys::Accepted accepted = sys::accept_one(listener.handle());
        if (accepted.status == sys::AcceptStatus::Accepted) {
          connections.push_back({next_id++, std::move(accepted.socket)});
          last_arrival = Clock::now();
          continue;
        }
        if (accepted.status == sys::AcceptStatus::Retry) continue;
        accept_paused = accepted.status == sys::AcceptStatus::Pause;
        break;
      }
    }
  }

  while (!connections.empty()) end_at(connections.size() - 1, ConnectionEnd::Stopped);
  return {};
}

}  // namespace kiv::platform
