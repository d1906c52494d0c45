// The system calls under TCP client sockets (socket.cc), declared once and
// defined in socket_posix.cc and socket_windows.cc, so that connecting with
// a time limit, writing whole buffers and waiting for the peer's end of
// stream are written once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/platform/socket.h"
#include "common/platform/sys_error.h"
#include "common/result.h"

namespace kiv::platform::socket_system {

// The system's codes for failures that socket.cc reports itself.
extern const int kNotOpen;   // a write on a closed stream
extern const int kTimedOut;  // no progress within the time given

// How a wait for a socket ended.
enum class Waited {
  Ready,        // the socket is ready for what was asked (connected, room to
                // send, something to read)
  TimedOut,     // the time given ran out
  Interrupted,  // a signal cut the wait short
};

// Opens a socket for `address`, not inherited by children, and starts a
// connect that goes on without blocking. True when it completed at once;
// false when it goes on in the background (wait_connected, connect_error).
// Fails with the system's error, its text beginning with `where`.
Result<bool, SysError> start_connect(const SocketAddress& address, const std::string& where,
                                     UniqueSocket& socket);

// Waits at most `limit` (or less: the caller keeps the deadline) for the
// connect that start_connect left going to end, well or not.
Result<Waited, SysError> wait_connected(std::intptr_t socket, std::chrono::milliseconds limit,
                                        const std::string& where);

// The error a finished background connect ended with; 0 when it connected.
int connect_error(std::intptr_t socket);

// Puts a connected socket back into blocking mode, for writes without a
// time limit.
Result<void, SysError> make_blocking(std::intptr_t socket, const std::string& where);

// With `wait` false, readies `socket` for sends that never wait for buffer
// room (send_some with `no_wait`); with true, puts it back. Windows switches
// the socket's mode; POSIX needs nothing, each such send says so itself.
Result<void, SysError> set_send_waits(std::intptr_t socket, bool wait);

enum class SendStatus {
  Sent,         // `sent` bytes went (0: the connection accepted none)
  Interrupted,  // a signal came first; nothing went
  NoRoom,       // only with `no_wait`: the buffers are full; nothing went
};

// One send of up to `size` bytes, never raising a signal for a closed peer.
// Waits for buffer room unless `no_wait` (after set_send_waits(false)).
Result<SendStatus, SysError> send_some(std::intptr_t socket, const char* data, std::size_t size,
                                       bool no_wait, std::size_t& sent);

// Waits at most `limit` until `socket` has room to send.
Result<Waited, SysError> wait_for_room(std::intptr_t socket, std::chrono::milliseconds limit);

// Ends sending on `socket`: the peer reads end of stream after every byte
// sent before. Fails with the system's error (a connection already reset).
Result<void, SysError> shutdown_send(std::intptr_t socket);

// Makes closing `socket` reset the connection instead of ending it in
// order. Best effort.
void set_reset_on_close(std::intptr_t socket);

// Readies `socket` for receives that never wait (receive_some). Windows
// switches the socket's mode; POSIX needs nothing, each receive says so
// itself.
Result<void, SysError> set_receive_no_wait(std::intptr_t socket);

enum class ReceiveStatus {
  Received,     // `received` bytes came (0: the peer has ended its side)
  Interrupted,  // a signal came first; nothing came
  Empty,        // nothing to read yet
};

// One receive of up to `size` bytes that never waits (after
// set_receive_no_wait). Fails with the system's error: a reset connection,
// above all.
Result<ReceiveStatus, SysError> receive_some(std::intptr_t socket, char* data, std::size_t size,
                                             std::size_t& received);

// How a wait for something to read ended.
enum class Readable {
  Ready,        // bytes or the end of stream wait to be received
  Failed,       // the connection has failed (reset by the peer, ...)
  TimedOut,     // the time given ran out
  Interrupted,  // a signal cut the wait short
};

// Waits at most `limit` until `socket` has something to read, its end of
// stream or an error. The error is told apart here, from the wait, and not
// only by the receive that follows: Wine's receive on a reset connection
// reports an end of stream.
Result<Readable, SysError> wait_readable(std::intptr_t socket, std::chrono::milliseconds limit);

}  // namespace kiv::platform::socket_system
