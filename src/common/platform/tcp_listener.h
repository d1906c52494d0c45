// TCP listening on loopback: a listening socket, and a loop that accepts
// connections and reads from all of them at once until the program is asked
// to stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/socket.h"
#include "common/platform/stop_signals.h"
#include "common/platform/sys_error.h"
#include "common/result.h"

namespace kiv::platform {

// True for 127.0.0.0/8 and ::1, the addresses no other machine can reach.
bool is_loopback(const SocketAddress& address);

// A listening TCP socket on a loopback address. Move-only; closes its socket
// when destroyed or when another listener is move-assigned over it. The
// socket is not inherited by child processes.
class TcpListener final {
 public:
  // Binds to `address` and listens. Refuses (nothing opened) an address
  // that is not loopback. Port 0 lets the system pick a free port; address()
  // then tells which. Fails with the system's error (address in use, no IPv6
  // on this machine, ...), its text naming the address.
  static Result<TcpListener, SysError> bind_loopback(const SocketAddress& address);

  TcpListener() = default;

  bool is_open() const { return socket_.valid(); }
  // The address actually bound, with the port the system picked.
  const SocketAddress& address() const { return address_; }
  std::intptr_t handle() const { return socket_.get(); }

 private:
  UniqueSocket socket_;
  SocketAddress address_;
};

// Why serve() ended a connection.
enum class ConnectionEnd {
  PeerClosed,  // the peer closed its end (end of stream)
  Failed,      // a read failed (reset by the peer, ...)
  Withdrawn,   // the peer reset it with bytes it sent still unread: it takes them
               // back (a sender that gave up on it has stored its message elsewhere)
  Dropped,     // on_data asked for it
  TimedOut,    // its deadline passed with nothing left to read
  Evicted,     // it had long been idle and made room for a new connection
  Stopped,     // serve() is returning because a stop was requested
};

// What the caller wants of one connection for the moment (see on_turn).
struct ConnectionTurn {
  // The most bytes to read from it now. 0 leaves whatever it sent with the
  // system, unread and not waited for, until a later answer allows more.
  std::size_t read_at_most = std::numeric_limits<std::size_t>::max();
  // When set, and the connection is being read: once this has passed and it
  // has nothing to read, it is ended (TimedOut). A connection with bytes
  // waiting is read first, however late, so that a late turn of the loop
  // never costs a peer what it had sent in time.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When set: since then it holds nothing the caller would lose. Once that
  // is ConnectionLimits::evict_after old and it has nothing to read, it may
  // be ended (Evicted) to make room for a new connection, the longest idle
  // first.
  std::optional<std::chrono::steady_clock::time_point> idle_since;
};

// What serve() tells and asks its caller. All run on serve()'s own thread,
// one at a time; connection ids are unique for the life of one serve() call.
struct ConnectionEvents {
  // Bytes just read from connection `id`, in order. Return false to close
  // the connection at once (on_end follows with Dropped).
  std::function<bool(std::uint64_t id, std::string_view bytes)> on_data;
  // Connection `id` has ended and its socket is closed. Called exactly once
  // for every accepted connection, also for one that sent nothing.
  std::function<void(std::uint64_t id, ConnectionEnd end)> on_end;
  // Once, when a stop is first requested, before the drain: the moment for
  // the caller to become unreachable to new peers. May be empty.
  std::function<void()> on_stopping;
  // Looked at every turn: true asks for a stop as a signal does. May be
  // empty.
  std::function<bool()> should_stop;
  // For every connection before each wait and before each read: what to do
  // with it. Asked first as soon as the connection is accepted. May be
  // empty: every connection is then read as its bytes come, with no
  // deadline, and none is evicted.
  std::function<ConnectionTurn(std::uint64_t id)> on_turn;
};

// How serve() ends once a stop is requested: it goes on accepting and
// reading until no connection has arrived for `quiet` and every connection
// has ended, but never for longer than `longest`.
struct DrainLimits {
  std::chrono::milliseconds quiet{300};
  std::chrono::milliseconds longest{3000};
};

// How many connections serve() holds open at once.
struct ConnectionLimits {
  // The most; fewer when the process's descriptors allow fewer (see
  // connection_capacity()). Further peers wait in the system's backlog
  // until one ends or is evicted.
  std::size_t max_connections = 1024;
  // How long a connection must have been idle (ConnectionTurn::idle_since)
  // before it is evicted for a new one: longer than a sender takes from its
  // connect to its first write.
  std::chrono::milliseconds evict_after{1000};
};

// How many connections this process can hold open beside what else it
// needs descriptors for: on POSIX the soft limit on open descriptors less a
// reserve of 64 (half the limit when it is under 128); on Windows, whose
// sockets are not counted against such a limit, a fixed 4096.
std::size_t connection_capacity();

// Accepts connections on `listener` and reads whatever any of them sends,
// without letting a slow or silent peer hold up the others, until `stop`
// reports a request (or should_stop asks for one). Then calls on_stopping
// and drains as `drain` says, so that what peers sent before they could
// learn of the stop is still read; then closes every connection left
// (on_end with Stopped) and returns nothing; the listener stays open. Fails
// only when waiting itself fails.
//
// Each connection is read as on_turn allows, at most 64 KiB of it per turn,
// and ended when its deadline passes. At most `limits.max_connections` (and
// connection_capacity()) are open at once: when that many are, or an accept
// fails for want of descriptors, the connection idle longest is evicted for
// the new one; when none may be, the loop stops accepting for a while and
// the peers wait in the backlog. A failed accept (the peer left first, or
// out of memory) skips that connection and goes on.
//
// From its first read until on_turn next reports it idle (with no on_turn:
// until on_data returns), a connection is closed with a reset rather than
// an orderly end, also when the process ends outright meanwhile: a peer
// that waits for the end of stream after sending learns that way that its
// bytes were not all handed on. The other way round, bytes read from a
// connection that its peer has reset by then are not handed on (Withdrawn):
// the peer no longer waits for them to be read, and has said so.
Result<void, SysError> serve(TcpListener& listener, const StopSignals& stop,
                             const ConnectionEvents& events, const DrainLimits& drain = {},
                             const ConnectionLimits& limits = {});

}  // namespace kiv::platform
