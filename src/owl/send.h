// The send command: classify the target owl, then deliver a message over TCP
// or into the target's spool.
//
// A frame that was written whole may still never be read: a listener killed
// outright (or crashed) loses what waits in its socket, and one whose frame
// budget a peer has filled leaves a long frame unread with the system. So
// after the frame the sender ends its side of the connection and waits up
// to 2 seconds (a second more for each whole MiB of the frame) for the
// listener's end of stream, which our listener sends only once it has read
// the frame whole and handed it on. Only that end
// counts as delivered. A reset (the listener's system closed the connection
// with the frame unread) sends the message to the spool; so does a
// listener still open at the deadline, and the sender then resets the
// connection, so that a listener that reads the frame after all (its
// budget freed, its output moving again) knows it was taken back and does
// not show it a second time. A message is shown twice only when the
// deadline passes in the moment between the listener's last read of the
// frame and its end of stream (its output blocked for 2 seconds there). The
// frame's bytes are the same as ever; a listener that never closes gets
// each message over TCP and in the spool.
//
// Any number of sends, to one target or many, may run at once with each other
// and with the other commands: the stores wait on their locks and nothing is
// held between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/socket.h"
#include "common/result.h"
#include "owl/message_limits.h"
#include "owl/outcomes.h"

namespace kiv {

// The longest message body owl takes, in bytes: the one limit of
// message_limits.h, under the name the MCP tools use.
inline constexpr std::size_t kMaxMessageBodyBytes = kMaxBodyBytes;

// Sends `body` from `sender` (empty: anonymous) to `target`. Returns the
// outcome of the target's case (Sent, Queued, NoPerch, EmptyMessage), or an
// error naming the target when the message was neither delivered over TCP nor
// stored in the spool. Throws FatalError when the home or owlery cannot be
// created.
Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body);

// Delivers an already trimmed, non-empty body: over TCP to the registered
// address when it accepts the frame and ends its side within the wait, else
// into the target's spool. Returns an error only when the message reached
// neither.
Result<void> deliver(std::string_view target, std::string_view sender, std::string_view body);

// The frame text: "__REPLY_TO__:" + sender + "\n" + body + "\n", or body +
// "\n" for an empty sender.
std::string message_frame_text(std::string_view sender, std::string_view body);

// The 4-byte big-endian length that opens the frame of a `text_size`-byte
// text, or nothing when the text is 4294967296 bytes or longer.
std::optional<std::array<unsigned char, 4>> frame_length_prefix(std::uint64_t text_size);

// The whole frame of a message: the 4-byte big-endian length of the frame
// text, then that text. Nothing when the text is 4294967296 bytes or longer.
std::optional<std::string> message_frame(std::string_view sender, std::string_view body);

// Writes one frame (4-byte big-endian length, then the text) to `stream`.
// A text of 4294967296 bytes or more cannot be framed and is an error, and
// so is a write that makes no progress for 5 seconds (the peer has stopped
// reading).
Result<void> write_message_frame(platform::TcpStream& stream, std::string_view sender,
                                 std::string_view body);

// How long a send waits after a frame under 1 MiB for the listener's end of
// stream, for tests of a listener that never closes; std::nullopt puts back
// the command's 2 seconds.
void set_peer_close_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

// The connect's time limit and the frame write's stall limit of later sends,
// for tests of a listener that never answers or never reads, where waiting
// out the command's 2 and 5 seconds proves nothing; std::nullopt puts back
// the command's own. The programs never set them.
void set_connect_limit_for_testing(std::optional<std::chrono::milliseconds> limit);
void set_write_stall_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace kiv
