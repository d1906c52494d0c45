// The listening owl: takes an id, becomes reachable on a loopback TCP port
// (metadata, registry row, ready marker), and hands every framed message
// that arrives to its caller until it is asked to stop.
//
// One listener runs per process. It may run beside every command; a second
// listener on the same id is refused while the first lives, unless asked to
// replace it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/socket.h"
#include "common/platform/tcp_listener.h"
#include "common/result.h"
#include "owl/frame_intake.h"

namespace kiv {

// One message taken from a frame.
struct ReceivedMessage {
  std::optional<std::string> from;  // the "__REPLY_TO__:" sender, when given
  std::string body;
};

// Splits a frame text into its sender and body: a first line
// "__REPLY_TO__:<sender>" names the sender; the rest is the body, without
// the one line feed that the sender puts after it.
ReceivedMessage split_frame_text(std::string_view text);

// The "info.json" text of a listening owl: state "listener", mode "listen",
// its pid and start time, a session id, and no parent pid.
std::string listener_info_json(std::string_view id, std::uint32_t pid, std::string_view started,
                               std::string_view session_id);

// A fresh random session id in the form of a version 4 UUID.
std::string new_session_id();

// What the listener tells its caller, on the listener's own thread.
struct ListenEvents {
  // Once, after "ready" exists: the address the owl listens on.
  std::function<void(std::string_view address)> on_ready;
  // For every message, with the second it arrived. Returns false when it
  // could not hand the message on (its standard output is closed): the
  // listener then stores it, and every later one, in the owl's own spool,
  // and stops as on a signal.
  std::function<bool(const ReceivedMessage& message, std::int64_t received_at)> on_message;
  // For every frame dropped (truncated, too long, not UTF-8, not whole by
  // its deadline): one line of text saying why.
  std::function<void(std::string_view problem)> on_dropped;
};

// How a listener starts and ends, and what its peers may make it hold.
//
// Whatever peers do, the listener's memory stays bounded: frames hold at
// most frames.buffered_bytes together (64 MiB), beside up to
// frames.small_frame_bytes (64 KiB) on each of at most
// connections.max_connections connections (1024, fewer when the process
// may open fewer descriptors), beside the message being handed on. A frame
// that does not fit waits, its bytes unread, and is admitted as room
// frees; a peer beyond the connection limit waits in the system's backlog,
// unless a connection idle for connections.evict_after (1 s) is closed to
// make room. A frame not complete frames.frame_deadline (10 s) after its
// first byte, waiting for room not counted, is dropped with its
// connection; a connection with no frame in progress for frames.idle_close
// (10 s) is closed.
struct ListenOptions {
  // When the owl `id` is alive already: stop it by the stop command's rules
  // (asked to end, ended outright after 4 s) instead of refusing.
  bool replace = false;
  // How long it goes on reading after a stop request.
  platform::DrainLimits drain;
  // What frames may hold together, and how long one may take.
  FrameLimits frames;
  // How many connections it holds open at once.
  platform::ConnectionLimits connections;
};

// Runs the owl `id` as a listener on `address` (a loopback address; port 0
// lets the system pick) until SIGINT, SIGTERM or SIGHUP (or the closing of
// the console on Windows): creates the perch when missing, removes drafts of
// "info.json" left by a writer that died, binds, claims the id's registry
// row (replacing a row of a dead process), writes "info.json" whole, raises
// "ready" last, then reads frames from any number of connections at once.
//
// Refuses an id whose owl is alive ("info.json" names a running process
// other than this one), naming its pid, unless options.replace; refuses the
// names of the owlery's own files. The claim of the row is one registry
// transaction that refuses a live holder, so of listeners that start on one
// id at the same instant exactly one goes on; each other one ends with the
// same refusal, naming the winner's pid, having written nothing of its own
// to the perch or the registry.
//
// On the stop request it removes its registry row (only while that row holds
// its pid) and "ready" (only while "info.json" names its pid), so that new
// senders spool; then goes on accepting and reading, printing what arrives,
// until no connection has arrived for options.drain.quiet and every
// connection has ended, for options.drain.longest at most (300 ms and 3 s
// by default); then returns nothing. The perch, its metadata and its spool
// stay. Returns an error text when it cannot start (invalid id, an owl alive,
// the port is taken, the perch cannot be written); what it had set up by
// then is taken down again. Throws FatalError when the home or owlery cannot
// be created.
Result<void> listen_until_stopped(std::string_view id, const platform::SocketAddress& address,
                                  const ListenEvents& events, const ListenOptions& options = {});

}  // namespace kiv
