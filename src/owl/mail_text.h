// The text a model is shown about its mail: messages from other agents
// framed so that nothing in a body, a sender or an id can pass for the
// owlery's own lines, control characters made visible, and every answer
// within the agent host's size cap. Pure functions; the hooks, the idle
// waiter and the MCP server build their text here.
//
// The form: every line the owlery writes begins with "[owl]"; every line of
// a message's body begins with "| " (nothing else does); an id or sender is
// shown in double quotes with `"` and `\` escaped and every control
// character written as an escape (\x1B, \u2028), so neither can hold a line
// break or close its quotes. In bodies a tab and the line break stay as they
// are, every other control character is written as an escape, and a
// backslash is left alone (code stays readable; the "| " frame is what
// keeps a body in its place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool/consumer.h"

namespace kiv {

// The most text the agent host puts before its model as it is, counted as
// host_length counts: longer hook output is cut to a short preview.
inline constexpr std::size_t kHostTextCap = 10000;

// The most of a body worth reading for an answer: a character is at most
// three bytes per unit host_length counts, so a longer body is longer than
// the cap and can only be named (TakeRequest::max_body_bytes).
inline constexpr std::size_t kShownBodyBytes = 3 * kHostTextCap + 3;

// The length of UTF-8 `text` as the host counts it: UTF-16 code units (a
// character outside the Basic Multilingual Plane counts two), an invalid
// byte counting one (it becomes U+FFFD).
std::size_t host_length(std::string_view text);

// `id` in double quotes, shown safely: `"` and `\` escaped, C0 controls and
// DEL as \xNN, the C1 controls, line and paragraph separators and the
// direction controls as \uNNNN, invalid UTF-8 as U+FFFD.
std::string quoted_id(std::string_view id);

// `id` as one word of a command the agent can run or read in a list: as it
// is when it holds only letters, digits, non-ASCII text that needs no escape
// and "-_.@+,%="; else in single quotes (a `'` as '\''), shown as
// quoted_id shows it inside them.
std::string id_word(std::string_view id);

// `body` as lines that each begin with "| ": cut at line feeds (a CR before
// a line feed is dropped), other control characters shown as quoted_id
// shows them except the tab. An empty body is one line "|".
std::string quoted_body(std::string_view body);

// What mail_text made.
struct MailText {
  std::string text;                 // empty when nothing is to be said (no message, no room)
  std::vector<std::int64_t> shown;  // ids of the messages in `text`, in their order
};

// The mail text for owl `id`, at most `budget` long (host_length) — the
// cap less whatever the answer says before it. Shows the messages of
// `messages` (oldest first) in their order while they fit: a message too
// long for any answer (with the whole cap to itself), or one whose body came
// cut (body_cut, named with its length in bytes), is passed over and
// named, and the first one that fits the cap but not the room left ends the
// showing, so no message is shown before an older one that could be. Then
// says how many wait and why: those with no room left (and `later`, the
// pending messages not handed over) for the next answer, those too long
// with how to read them (owl inbox ID --take). Ages are against `now`.
MailText mail_text(std::string_view id, std::span<const SpoolMessage> messages, std::size_t later,
                   std::int64_t now, std::size_t budget);

// A duration in seconds as a person says it: "just now", "42 s ago",
// "5 min ago", "3 h ago", "2 d ago".
std::string age_text(std::int64_t seconds);

}  // namespace kiv
