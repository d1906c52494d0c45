// TCP listening on loopback: a listening socket, and a loop that accepts
// connections and reads from all of them at once until the program is asked
// to stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  Dropped,     // on_data asked for it
  Stopped,     // serve() is returning because a stop was requested
};

// What serve() tells its caller. Both run on serve()'s own thread, one at a
// time; connection ids are unique for the life of one serve() call.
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
};

// How serve() ends once a stop is requested: it goes on accepting and
// reading until no connection has arrived for `quiet` and every connection
// has ended, but never for longer than `longest`.
struct DrainLimits {
  std::chrono::milliseconds quiet{300};
  std::chrono::milliseconds longest{3000};
};

// Accepts connections on `listener` and reads whatever any of them sends,
// without letting a slow or silent peer hold up the others, until `stop`
// reports a request (or should_stop asks for one). Then calls on_stopping
// and drains as `drain` says, so that what peers sent before they could
// learn of the stop is still read; then closes every connection left
// (on_end with Stopped) and returns nothing; the listener stays open. Fails
// only when waiting itself fails. A failed accept (the process is out of
// descriptors, the peer left first) skips that connection and goes on.
Result<void, SysError> serve(TcpListener& listener, const StopSignals& stop,
                             const ConnectionEvents& events, const DrainLimits& drain = {});

}  // namespace kiv::platform
