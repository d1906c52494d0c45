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
#include "owl/message_limits.h"

namespace kiv {

// The longest frame text a listener takes: every frame a send can build. A
// frame that announces more is dropped before any of it is buffered.
inline constexpr std::uint32_t kMaxFrameBytes = kMaxFrameTextBytes;

// One message taken from a frame.
struct ReceivedMessage {
  std::optional<std::string> from;  // the "__REPLY_TO__:" sender, when given
  std::string body;
};

// Splits a frame text into its sender and body: a first line
// "__REPLY_TO__:<sender>" names the sender; the rest is the body, without
// the one line feed that the sender puts after it.
ReceivedMessage split_frame_text(std::string_view text);

// Cuts the byte stream of one connection into frames (4-byte big-endian
// length, then that many bytes of UTF-8 text).
class FrameReader final {
 public:
  explicit FrameReader(std::uint32_t limit = kMaxFrameBytes) : limit_(limit) {}

  // What one feed yielded: the frame texts completed by these bytes, in
  // order, and, when the stream broke, why. After a break the reader takes
  // nothing more (the connection is to be closed).
  struct Fed {
    std::vector<std::string> texts;
    std::optional<std::string> problem;
  };
  Fed feed(std::string_view bytes);

  // At the end of the stream: why the last frame is incomplete, or nothing
  // when the stream ended between frames (also when it sent nothing at all).
  std::optional<std::string> unfinished() const;

 private:
  std::uint32_t limit_;
  std::string header_;
  std::optional<std::uint32_t> expected_;
  std::string text_;
  bool broken_ = false;
};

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
  // For every frame dropped (truncated, too long, not UTF-8): one line of
  // text saying why.
  std::function<void(std::string_view problem)> on_dropped;
};

// How a listener starts and ends.
struct ListenOptions {
  // When the owl `id` is alive already: stop it by the stop command's rules
  // (asked to end, ended outright after 4 s) instead of refusing.
  bool replace = false;
  // How long it goes on reading after a stop request.
  platform::DrainLimits drain;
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
