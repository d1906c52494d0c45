// The mail hooks' answer when no mail waits, found without the JSON library,
// the command line parser or a database: the path taken before nearly every
// prompt and after every tool call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/owlery/owlery.h"

namespace kiv {

// What a plain reading of the host's input found: the "session_id" string
// (empty when absent or null). Nothing when the text is anything but JSON
// this reader takes whole: one object, no byte order mark, no escape in the
// session id, no duplicate of a field the hooks use, nesting at most 64
// deep, the used fields of their types. Whatever it refuses goes to the
// full parser, which accepts or reports it.
std::optional<std::string_view> scan_session_id(std::string_view input);

// The owl id of the session: the cache's entry for `session_id`, else
// `owl_env` when not empty. The one place the quiet path finds the perch.
std::optional<std::string> session_owl_id(const Owlery& owlery, std::string_view session_id,
                                          const std::optional<std::string>& owl_env);

// True when a mail hook may answer with nothing at once: the input is read
// by scan_session_id(), and there is no owlery, no owl for the session, or
// a perch without ".has-messages" (for a prompt, also without the idle
// waiter's ".idle-ready" and ".idle-wakes" and the stop count
// ".stop-blocks", which a prompt ends). False sends the hook the full way.
bool no_mail_waits(std::string_view input, const std::optional<std::string>& owl_env, bool prompt);

}  // namespace kiv
