// The ring command: a send that waits for the target's reply. The message
// goes out as send delivers it, with the sender on its reply line; the
// reply is the first message from the target that reaches the sender's
// spool after the ring began, and the ring takes it from there.
//
// May run beside every other command. While it waits it only reads the
// sender's spool (a look at ".has-messages" first, so an idle wait opens no
// database) and takes the one reply it returns.
#pragma once

#include <chrono>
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

}  // namespace kiv
