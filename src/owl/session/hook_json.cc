// The host's hook JSON, read and written with the JSON library.
#include "owl/session/hook_json.h"

#include <nlohmann/json.hpp>

#include "common/text/text.h"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 (which the system never stores, but a host might send) is
// replaced rather than thrown on: an answer is always whole JSON.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<void> take_string(const Json& object, const char* key, std::string& into) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string())
    return Err{std::string("the hook input's \"") + key + "\" is not a string"};
  into = found->get<std::string>();
  return {};
}

}  // namespace

Result<HookInput> parse_hook_input(std::string_view text) {
  // The JSON library refuses bytes that are not UTF-8 inside strings; a cwd
  // on a system that allows any bytes in names must not end the session.
  const std::string utf8 = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  Json json = Json::parse(utf8, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return Err{"the hook input is not JSON"};
  if (!json.is_object()) return Err{"the hook input is not a JSON object"};
  HookInput input;
  if (auto r = take_string(json, "session_id", input.session_id); !r) return error_of(r);
  if (auto r = take_string(json, "cwd", input.cwd); !r) return error_of(r);
  if (auto r = take_string(json, "source", input.source); !r) return error_of(r);
  const auto active = json.find("stop_hook_active");
  if (active != json.end() && !active->is_null()) {
    if (!active->is_boolean()) return Err{"the hook input's \"stop_hook_active\" is not a boolean"};
    input.stop_hook_active = active->get<bool>();
  }
  for (const char* key : {"agent_id", "agent_type"}) {
    const auto found = json.find(key);
    if (found != json.end() && !found->is_null()) input.from_subagent = true;
  }
  std::string tool;
  if (auto r = take_string(json, "tool_name", tool); !r) return error_of(r);
  input.context_dropped = tool.starts_with("mcp__") || tool == "Task" || tool == "Agent";
  return input;
}

std::string additional_context_json(std::string_view event_name, std::string_view text) {
  Json answer;
  answer["hookSpecificOutput"]["hookEventName"] = event_name;
  answer["hookSpecificOutput"]["additionalContext"] = text;
  return dump(answer);
}

std::string block_stop_json(std::string_view reason) {
  Json answer;
  answer["decision"] = "block";
  answer["reason"] = reason;
  return dump(answer);
}

std::string system_message_json(std::string_view text) {
  Json answer;
  answer["systemMessage"] = text;
  return dump(answer);
}

}  // namespace kiv
