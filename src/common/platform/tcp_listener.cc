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

using Clock = std::chrono::steady_clock;

// The most read from one connection in one turn, so that a peer pouring in
// bytes cannot hold up the others.
constexpr std::size_t kTurnBytes = 65536;

struct Connection {
  std::uint64_t id;
  UniqueSocket socket;
  ConnectionTurn turn;    // the caller's latest answer for it
  bool readable = false;  // what this turn's wait found
  bool resets = false;    // set to reset its peer when closed
};

bool is_read(const Connection& c) { return c.turn.read_at_most > 0; }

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
                             const ConnectionEvents& events, const DrainLimits& drain,
                             const ConnectionLimits& limits) {
  namespace sys = listener_system;
  const std::size_t most =
      std::max<std::size_t>(1, std::min(limits.max_connections, connection_capacity()));
  std::vector<Connection> connections;
  std::vector<std::intptr_t> sockets;
  sys::Turn turn;
  std::uint64_t next_id = 1;
  bool accept_paused = false;
  char buffer[kTurnBytes];
  // Set once a stop is requested: when the drain ends at the latest, and
  // when the last connection arrived.
  std::optional<Clock::time_point> drain_end;
  Clock::time_point last_arrival;

  auto ask = [&](Connection& c) {
    c.turn = events.on_turn ? events.on_turn(c.id) : ConnectionTurn{};
  };
  auto end_at = [&](std::size_t index, ConnectionEnd end) {
    const std::uint64_t id = connections[index].id;
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
    events.on_end(id, end);
  };
  auto ms_until = [](Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  // The connection idle longest that may make room now. One with bytes
  // waiting is not idle, whatever the caller last said.
  auto evictable = [&](Clock::time_point now) -> std::optional<std::size_t> {
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const Connection& c = connections[i];
      if (c.readable || !is_read(c) || !c.turn.idle_since) continue;
      if (now - *c.turn.idle_since < limits.evict_after) continue;
      if (!oldest || *c.turn.idle_since < *connections[*oldest].turn.idle_since) oldest = i;
    }
    return oldest;
  };
  auto evict_one = [&] {
    const auto index = evictable(Clock::now());
    if (index) end_at(*index, ConnectionEnd::Evicted);
    return index.has_value();
  };
  // Bytes taken from the system and not yet handed on would be lost with
  // this process if it ended outright. Meanwhile the connection is set to
  // reset its peer when closed, so that such an end is a reset rather than
  // an orderly close, and the peer can tell that what it sent was not all
  // received. Between frames the caller holds nothing of the peer's.
  auto reset_on_close = [&](Connection& c, bool reset) {
    if (c.resets == reset) return;
    sys::set_reset_on_close(c.socket.get(), reset);
    c.resets = reset;
  };
  auto holds_nothing = [&](const Connection& c) {
    return !events.on_turn || c.turn.idle_since.has_value();
  };
  // Reads what `c` may take this turn; how it ended, if it did.
  auto read_from = [&](Connection& c) -> std::optional<ConnectionEnd> {
    std::size_t left = kTurnBytes;
    for (;;) {
      const std::size_t want = std::min(c.turn.read_at_most, left);
      if (want == 0) return std::nullopt;
      reset_on_close(c, true);
      std::size_t size = 0;
      const sys::ReadStatus status = sys::read_some(c.socket.get(), buffer, want, size);
      // A reset that came while the bytes waited (a sender that gave up on
      // the end of stream resets, and sends its message elsewhere) takes
      // them back, though the system still hands them over.
      if (status == sys::ReadStatus::Data && sys::peer_reset(c.socket.get())) {
        return ConnectionEnd::Withdrawn;
      }
      if (status == sys::ReadStatus::Data) {
        if (!events.on_data(c.id, std::string_view(buffer, size))) return ConnectionEnd::Dropped;
        ask(c);
      }
      reset_on_close(c, !holds_nothing(c));
      switch (status) {
        case sys::ReadStatus::Data:
          left -= size;
          // A short read took all the system had; the next would find nothing.
          if (size < want) return std::nullopt;
          break;
        case sys::ReadStatus::Closed:
          return ConnectionEnd::PeerClosed;
        case sys::ReadStatus::Failed:
          return ConnectionEnd::Failed;
        case sys::ReadStatus::Again:
          return std::nullopt;
      }
    }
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
    // Only connections being read are watched, and the first deadline among
    // them ends the wait.
    sockets.clear();
    std::optional<Clock::time_point> first_deadline;
    for (Connection& c : connections) {
      ask(c);
      c.readable = false;
      sockets.push_back(is_read(c) ? c.socket.get() : -1);
      if (is_read(c) && c.turn.deadline &&
          (!first_deadline || *c.turn.deadline < *first_deadline)) {
        first_deadline = c.turn.deadline;
      }
    }
    if (first_deadline) {
      const int ms = ms_until(*first_deadline);
      limit_ms = limit_ms < 0 ? ms : std::min(limit_ms, ms);
    }
    // A full table with no room to make leaves the listener alone a while
    // rather than waking for peers it cannot take.
    const bool full = connections.size() >= most && !evictable(Clock::now());
    auto waited = sys::wait(listener.handle(), accept_paused || full, stop, !drain_end, limit_ms,
                            sockets, turn);
    accept_paused = false;
    if (!waited) return waited;

    // Connections first, in the order they were accepted, so that messages
    // ready in the same turn are handed on as they arrived. Ended ones are
    // taken out after the walk, which keeps the turn's indexes valid.
    const Clock::time_point woke = Clock::now();
    std::vector<std::pair<std::size_t, ConnectionEnd>> ended;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      c.readable = turn.readable[i];
      if (!c.readable) {
        if (is_read(c) && c.turn.deadline && woke >= *c.turn.deadline) {
          ended.emplace_back(i, ConnectionEnd::TimedOut);
        }
        continue;
      }
      if (const auto end = read_from(c)) ended.emplace_back(i, *end);
    }
    for (auto e = ended.rbegin(); e != ended.rend(); ++e) end_at(e->first, e->second);

    if (turn.listener) {
      // One eviction for a failed accept: when the next accept fails too,
      // descriptors were not what it lacked.
      bool evicted_for_failure = false;
      for (;;) {
        if (connections.size() >= most && !evict_one()) {
          accept_paused = true;
          break;
        }
        sys::Accepted accepted = sys::accept_one(listener.handle());
        if (accepted.status == sys::AcceptStatus::Accepted) {
          connections.push_back({next_id++, std::move(accepted.socket), {}, false, false});
          ask(connections.back());
          last_arrival = Clock::now();
          evicted_for_failure = false;
          continue;
        }
        if (accepted.status == sys::AcceptStatus::Retry) continue;
        if (accepted.status == sys::AcceptStatus::Pause) {
          if (!evicted_for_failure && evict_one()) {
            evicted_for_failure = true;
            continue;
          }
          accept_paused = true;
        }
        break;
      }
    }
  }

  while (!connections.empty()) end_at(connections.size() - 1, ConnectionEnd::Stopped);
  return {};
}

}  // namespace kiv::platform
