// An agent session as an owl: joining the owlery when the session starts,
// hearing its mail at each prompt, after each tool and at each stop, and
// leaving when it ends. The events of the host's hooks, with the host's JSON
// kept at the edge (hook_json.h).
//
// Every event may run beside every command and beside the events of other
// sessions. What each writes: session start the perch, "info.json", the
// session-cache line, the environment file and "ready"; session end removes
// "ready" and the cache line; the mail events write nothing until their
// caller takes what it printed (take_shown).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "common/spool/consumer.h"
#include "owl/session/hook_json.h"

namespace kiv {

// The events the host's hooks report.
enum class HookEvent { SessionStart, Prompt, PostTool, Stop, SessionEnd };

// "session-start", "prompt", "post-tool", "stop", "session-end" to the
// event; nothing for any other name.
std::optional<HookEvent> hook_event_named(std::string_view name);

// The most text the mail events put before the model at once, in bytes: a
// few screens, small beside a model's context, large enough for the
// messages sessions send each other. What does not fit stays pending.
inline constexpr std::size_t kMaxMailText = 10000;

// What the command line adds to the host's input.
struct HookOptions {
  std::optional<std::string> id;                  // --id: the owl id to take at session start
  std::optional<std::uint32_t> pid;               // --pid: the host's process at session start
  bool no_wake = false;                           // --no-wake: a stop only reports
  std::optional<std::string> owl_env;             // the value of OWL, when set
  std::optional<std::filesystem::path> env_file;  // CLAUDE_ENV_FILE, when set
};

// What one event has to say and do: `out` goes to standard output as it is;
// once it has been written and flushed, the messages `take` of `perch` are
// to be taken (take_shown), never before.
struct HookAnswer {
  std::string out;
  std::optional<Perch> perch;
  std::vector<std::int64_t> take;
};

// Runs one event for the host's `input`. Fails with a one-line reason
// (bad session id, an id that cannot name a perch, a file or database that
// cannot be written); the caller prints it and exits without an answer.
// Session start throws FatalError when the home cannot be created; the mail
// events and session end never create the home.
Result<HookAnswer> answer_hook(HookEvent event, const HookInput& input, const HookOptions& options);

// Marks exactly `answer.take` delivered, with receipts naming `way` (the
// hook's event). Call only after `answer.out` was written and flushed whole:
// a message is taken only once it was shown.
Result<void> take_shown(const HookAnswer& answer, std::string_view way = {});

// --- Parts, for tests.

// An owl id made from the last component of the directory `cwd` (either
// slash separates): characters that cannot stand in an owl id, control
// characters and white space become '-', at most 64 bytes are kept; "owl"
// when nothing usable is left.
std::string id_from_directory(std::string_view cwd);

// The mail text for owl `id`: the messages that fit in `limit` bytes,
// oldest first, with sender, age against `now` and body, and how to answer;
// `shown` receives the ids of the messages in the text. Says how many were
// left out and how to read them.
std::string mail_text(std::string_view id, const std::vector<SpoolMessage>& messages,
                      std::int64_t now, std::size_t limit, std::vector<std::int64_t>& shown);

// A duration in seconds as a person says it: "just now", "42 s ago",
// "5 min ago", "3 h ago", "2 d ago".
std::string age_text(std::int64_t seconds);

}  // namespace kiv
