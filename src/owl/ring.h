// The ring command: a send that waits for the target's reply. The message
// goes out as send delivers it, with the sender on its reply line; the
// reply is the first message from the target that reaches the sender's
// spool after the ring began, and the ring takes it from there.
//
// May run beside every other command. While it waits it only reads the
// sender's spool (a look at ".has-messages" first, so an idle wait opens no
// database) and takes the one reply it returns, once it has been shown.
//
// While it waits, the sender's perch holds ".ringing": the ringing
// process's pid and the second its wait ends ("PID SECONDS\n", seconds
// since the Unix epoch), so that a replier whose message is queued can be
// told that it is awaited. The marker goes when the ring returns; one left
// by a ring ended outright names a process that is gone, or a second that
// has passed, and counts for nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "owl/outcomes.h"

namespace kiv {

// The default wait for a reply.
inline constexpr std::chrono::seconds kDefaultRingTimeout{60};

// True when `sender` can stand on a frame's reply line and name a perch: a
// valid owl id, UTF-8, and refused by nothing in sender_refusal (a line
// break would let the sender text reshape the frame).
bool is_valid_sender(std::string_view sender);

// Delivers as send does (the frame carries `sender` on its reply line),
// then, when the target is live, waits up to `timeout` for the first message
// from `target` that reaches the sender's spool after the ring began, takes
// it, and returns SentAndReplied with it. NoPerch, EmptyMessage and Queued
// (target not live: no wait, reply null) as for send.
//
// The sender's perch (with its spool) is made when missing, so that the
// reply has a place to land. A sender that is itself a running listener
// (owl listen, registered with a live pid) is refused before anything is
// sent: its replies arrive over TCP at that listener, never in the spool,
// so the ring could only time out.
//
// Errors: an invalid or empty sender; a sender that is listening; a message
// that was neither delivered nor stored; "no reply from TARGET within N s"
// (the message itself was delivered); "ring cancelled ..." once `stop` is
// requested while waiting (checked at every look for the reply; a reply
// that comes later stays pending). The reply is taken before it is
// returned. Throws FatalError when the home or owlery cannot be created.
Result<RingOutcome> ring_result(std::string_view target, std::string_view sender,
                                std::string_view body, std::chrono::seconds timeout,
                                std::stop_token stop = {});

// Shows a ring's outcome to whoever rang; true once it has been written
// whole (and flushed), false when it could not be.
using RingShow = std::function<bool(const RingOutcome& outcome)>;

// The same, but every outcome goes to `show` before this returns it, and a
// reply is taken only once `show` has said it was written: when it says
// not, the reply stays pending in the sender's spool and the error says so.
Result<RingOutcome> ring_result(std::string_view target, std::string_view sender,
                                std::string_view body, std::chrono::seconds timeout,
                                const RingShow& show, std::stop_token stop = {});

// How much longer the owl `id` waits in owl ring for a reply, by its
// ".ringing": nothing when no ring of it waits now (no marker, one that
// does not read, a process that is gone or started after the marker was
// written, a wait that is over), or when `id` names no perch.
std::optional<std::chrono::seconds> ring_wait_left(std::string_view id);

}  // namespace kiv
