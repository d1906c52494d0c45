// The agent host's side of a hook, in its own JSON: what a hook reads on
// standard input and the answers it may print. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

// The fields of the host's hook input that the hooks use; every other field
// is ignored. A field that is absent is left empty (false).
struct HookInput {
  std::string session_id;
  std::string cwd;
  std::string source;  // session start: "startup", "resume", "clear", "compact"
  bool stop_hook_active = false;
  // The event comes from a subagent, not the main agent: the input carries
  // "agent_id" or "agent_type".
  bool from_subagent = false;
  // After a tool whose hook answers the host has been known to drop: an MCP
  // tool ("tool_name" beginning "mcp__") or its agent tool ("Task", or
  // "Agent" in later versions).
  bool context_dropped = false;
};

// Reads the host's input: one JSON object. Fails with a one-line reason when
// the text is not JSON, not an object, or a used field has the wrong type
// (session_id, cwd, source and tool_name must be strings, stop_hook_active a
// boolean). Bytes that are not UTF-8 (a directory's name may hold any) are
// read as U+FFFD rather than refused.
Result<HookInput> parse_hook_input(std::string_view text);

// {"hookSpecificOutput":{"hookEventName":EVENT,"additionalContext":TEXT}}:
// `text` is added to the model's context. One line, with its line feed.
std::string additional_context_json(std::string_view event_name, std::string_view text);

// {"decision":"block","reason":TEXT}: at a stop, the session goes on with
// `text` as its next instruction.
std::string block_stop_json(std::string_view reason);

// {"systemMessage":TEXT}: shown to the user, not to the model.
std::string system_message_json(std::string_view text);

}  // namespace kiv
