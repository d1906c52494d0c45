// An agent session as an owl: joining the owlery when the session starts,
// hearing its mail at each prompt, after each tool and at each stop, and
// leaving when it ends. The events of the host's hooks, with the host's JSON
// kept at the edge (hook_json.h).
//
// Every event may run beside every command and beside the events of other
// sessions. What each writes: session start, under the owlery's session
// lock, the perch, "info.json", the session-cache line and "ready", then the
// environment file; session end removes "ready" and the cache line; a stop
// that refuses for mail counts itself in ".stop-blocks", which a prompt
// removes; the mail of an answer is read, written and taken in one step by
// write_answer, through the spool's consumer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "common/spool/consumer.h"
#include "owl/mail_text.h"
#include "owl/session/hook_json.h"

namespace kiv {

// The events the host's hooks report.
// Idle is the background waiter after a stop (idle_waiter.h), which
// answer_hook does not run.
enum class HookEvent { SessionStart, Prompt, PostTool, Stop, SessionEnd, Idle };

// "session-start", "prompt", "post-tool", "stop", "session-end", "idle" to
// the event; nothing for any other name.
std::optional<HookEvent> hook_event_named(std::string_view name);

// What the command line adds to the host's input.
struct HookOptions {
  std::optional<std::string> id;                  // --id: the owl id to take at session start
  std::optional<std::uint32_t> pid;               // --pid: the host's process at session start
  bool no_wake = false;                           // --no-wake: a stop only reports
  std::optional<std::uint32_t> max_wait;          // --max-wait: seconds an idle waiter waits
  std::optional<std::string> owl_env;             // the value of OWL, when set
  std::optional<std::filesystem::path> env_file;  // CLAUDE_ENV_FILE, when set
  // The project's root (CLAUDE_PROJECT_DIR), when set: a new id is made from
  // its name rather than from the hook's cwd, which follows the agent's cd.
  std::optional<std::string> project_dir;
  // This program's path when "owl" on the hook's PATH is another program or
  // none (setup may have written an absolute path): the welcome's hints then
  // name this path, quoted for the shell, instead of "owl".
  std::optional<std::filesystem::path> owl_program;
};

// How many stops in a row, with no prompt between them, may be refused for
// mail; after that a stop only tells the user. Two agents that answer each
// other would otherwise keep each other running for ever. The count is kept
// in the perch (".stop-blocks") and cleared by the next prompt.
inline constexpr int kMaxStopBlocks = 3;

// What one event has to say. Without `perch`, `out` is the whole answer,
// to be written as it is. With `perch`, the answer shows that perch's
// pending mail, built only when it is written (write_answer): `out` is the
// text before the mail (the welcome at session start; empty otherwise), and
// `event` and `stop_hook_active` choose the answer's form.
struct HookAnswer {
  std::string out;
  std::optional<Perch> perch;
  HookEvent event = HookEvent::Prompt;
  bool stop_hook_active = false;
};

// Where an answer goes: writes `text` whole and flushes it; true only once
// it reached its destination.
using AnswerWriter = std::function<bool(std::string_view text)>;

// Runs one event for the host's `input`. Fails with a one-line reason
// (bad session id, an id that cannot name a perch, a file or database that
// cannot be written); the caller prints it and exits without an answer.
// Session start throws FatalError when the home cannot be created; the mail
// events and session end never create the home.
Result<HookAnswer> answer_hook(HookEvent event, const HookInput& input, const HookOptions& options);

// Writes `answer` through `write`. Mail is shown and taken as one unit
// (the spool's consumer, taken the way of the answer's event): read under the spool's write
// lock, framed (mail_text.h) to fit the host's cap with whatever precedes
// it, written, and only then marked delivered, exactly the messages
// written; what does not fit stays pending and the answer says so. Finding
// nothing pending lowers a stale ".has-messages". Fails with a one-line
// reason when the answer could not be written (nothing taken) or the spool
// could not be read or marked (a welcome is still written; messages shown
// but not marked stay pending).
Result<void> write_answer(const HookAnswer& answer, const AnswerWriter& write);

// The answer of `event` that shows `mail` (its text may be empty) after
// `preface`; empty when nothing is to be said. At a stop that the host
// already let go on (`stop_hook_active`), a text that shows no message
// (only what waits) does not block again.
std::string mail_answer(HookEvent event, std::string_view preface, const MailText& mail,
                        bool stop_hook_active);

// The perch of the session that sent `input`: the session cache's entry for
// its session id, else OWL. Nothing when there is no owlery (none is
// created) or neither names an owl; an error when the id found cannot name a
// perch.
Result<std::optional<Perch>> hook_session_perch(const HookInput& input, const HookOptions& options);

// --- Parts, for tests.

// An owl id made from the last component of the directory `cwd` (either
// slash separates): characters that cannot stand in an owl id, control
// characters and white space become '-', leading '.' and '-' are dropped
// (".registry" becomes "registry"), at most 64 bytes are kept; "owl" when
// nothing usable is left. Never an id that new_owl_id_refusal refuses.
std::string id_from_directory(std::string_view cwd);

}  // namespace kiv
