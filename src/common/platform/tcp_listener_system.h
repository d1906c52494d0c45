// The system calls under loopback listening (tcp_listener.cc), declared once
// and defined in tcp_listener_posix.cc and tcp_listener_windows.cc, so that
// binding and the serve() loop are written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/socket.h"
#include "common/platform/stop_signals.h"
#include "common/platform/sys_error.h"
#include "common/result.h"

namespace kiv::platform::listener_system {

// A socket bound to `address` and listening, not inherited by children and
// non-blocking. `doing` goes before the system's message on failure.
Result<UniqueSocket, SysError> open_listening(const SocketAddress& address,
                                              const std::string& doing);

// The address `socket` is bound to; nothing when it is of an unknown kind.
Result<std::optional<SocketAddress>, SysError> bound_address(std::intptr_t socket,
                                                             const std::string& doing);

// What one wait found ready to act on.
struct Turn {
  bool listener = false;       // connections wait to be accepted
  std::vector<bool> readable;  // one for each connection passed to wait()
};

// Waits until a stop is requested (only while `watch_stop`), `listener` has
// a connection (not asked while `accept_paused`) or one of `connections` has
// something to read, or `limit_ms` has passed (-1: no limit), or for a short
// while. An entry of `connections` below 0 is not watched (its `readable`
// stays false). A signal that cuts the wait short ends it with nothing
// ready. Fails only when waiting itself fails.
Result<void, SysError> wait(std::intptr_t listener, bool accept_paused, const StopSignals& stop,
                            bool watch_stop, int limit_ms,
                            const std::vector<std::intptr_t>& connections, Turn& turn);

enum class ReadStatus {
  Data,    // `size` bytes were read
  Again,   // nothing after all (would block, interrupted): try next turn
  Closed,  // the peer closed its end
  Failed,  // the read failed (reset by the peer, ...)
};
ReadStatus read_some(std::intptr_t connection, char* buffer, std::size_t capacity,
                     std::size_t& size);

// True when the peer has reset `connection`: an error waits on it. Some
// systems (Linux) still let the bytes that came before the reset be read,
// so this is asked after reading, not left to the read to tell.
bool peer_reset(std::intptr_t connection);

// Whether closing `connection`, by the program or by its end however it
// comes, resets it (true) or ends its stream in order (false). Best effort.
void set_reset_on_close(std::intptr_t connection, bool reset);

enum class AcceptStatus {
  Accepted,  // `socket` holds a new non-blocking connection
  Retry,     // this one was lost (interrupted, aborted): accept again at once
  Pause,     // out of descriptors or memory: leave the listener alone a turn
  Done,      // nothing more waits, or a failure to retry next turn
};
struct Accepted {
  AcceptStatus status;
  UniqueSocket socket;
};
Accepted accept_one(std::intptr_t listener);

}  // namespace kiv::platform::listener_system
