// The idle waiter: a session that finished its turn waits in the background
// for mail, and wakes (its host starts a new turn) when some comes.
//
// Reads the perch's "info.json", "ready", ".has-messages" and spool; writes
// ".idle-ready" (naming the current waiter while it waits) and ".idle-wakes"
// (the wakes since the user's last prompt). Runs beside every command and
// hook: the newest waiter of a session supersedes the older ones, which see
// ".idle-ready" name another and end; mail is taken under the spool's write
// lock, so a message goes to one consumer only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "owl/session/hook_json.h"
#include "owl/session/session.h"

namespace kiv {

// The bounds of one waiter.
struct IdleBounds {
  // How long a waiter waits before it ends on its own: a minute short of the
  // day that the host's timeout gives the hook, so that the host never has
  // to kill it. A session idle for longer hears its mail at the next prompt.
  std::chrono::seconds lifetime{86340};
  // How many wakes a session gets within `window` with no prompt from its
  // user in between. Two sessions that answer each other would otherwise
  // wake each other for ever; a real hand-over takes a wake or two, so five
  // leaves room for a short exchange and stops a loop within minutes.
  int max_wakes = 5;
  std::chrono::seconds window{600};
  // The longest the waiter sleeps between its looks at the host process.
  std::chrono::milliseconds tick{1000};
};

// How a waiter ended.
enum class IdleEnding {
  Mail,   // mail was written (and taken): the caller exits 2 to wake the session
  Quiet,  // superseded, prompt, session end, host gone, time up: exit 0, print nothing
};

// Writes `text` to where the host reads the wake (standard error) and
// flushes it; true only when all of it got there.
using WakeWriter = std::function<bool(std::string_view text)>;

// Waits as the session of `input` (found as the mail hooks find it) until
// one of: mail pending (taken, written through `write`: Mail), ".idle-ready"
// naming another waiter or gone (Quiet, left as it is), "ready" gone or
// "info.json" naming another session or process, the host process gone, the
// lifetime over (Quiet, ".idle-ready" removed). Sleeps on the directory's
// change notice; looks at the host process once per tick. Raises
// ".idle-ready" while it waits. Past the wake bound it takes no mail until the
// window allows (the last wake said so). A failed write takes nothing and
// ends Quiet. Fails with a one-line reason when the perch cannot be watched
// or its files written.
Result<IdleEnding> wait_idle(const HookInput& input, const HookOptions& options,
                             const IdleBounds& bounds, const WakeWriter& write);

// The user prompted: ends the waiter of `perch` (it sees ".idle-ready" gone)
// and forgets the wakes counted since the last prompt. Failures are ignored.
void end_idle_wait(const Perch& perch);

// --- Parts, for tests.

// What take_wake_mail did.
enum class WakeDelivery { Nothing, Written, WriteFailed };

// Takes the pending mail of `perch` as the stop hook shows it (mail_text,
// within the host's cap (kHostTextCap) with `note` after it): the messages that fit are
// written through `write` and marked delivered only once it said yes, under
// the spool's write lock. Nothing when no message is pending or the oldest
// is too long to show here (it waits for a prompt or the inbox).
Result<WakeDelivery> take_wake_mail(const Perch& perch, std::string_view note,
                                    const WakeWriter& write);

}  // namespace kiv
