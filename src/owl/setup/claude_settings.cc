// The host's settings and MCP files, edited through an order-keeping JSON
// value.
#include "owl/setup/claude_settings.h"

#include <array>
#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

// The host's event names and owl's names for them.
struct HookEventName {
  const char* host;
  const char* owl;
  const char* matcher;  // nullptr: the event takes no matcher
};
constexpr std::array<HookEventName, 5> kEvents = {{
    {"SessionStart", "session-start", nullptr},
    {"UserPromptSubmit", "prompt", nullptr},
    {"PostToolUse", "post-tool", "*"},
    {"Stop", "stop", nullptr},
    {"SessionEnd", "session-end", nullptr},
}};

// Line and column (from 1) of byte `offset` of `text`.
std::string position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool blank(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

Result<Json> parse_object(std::optional<std::string_view> original) {
  if (!original || blank(*original)) return Json::object();
  try {
    Json json = Json::parse(*original);
    if (!json.is_object()) return Err{std::string("not a JSON object")};
    return json;
  } catch (const Json::parse_error& e) {
    // The library counts the offending byte from 1.
    const std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
    return Err{"not valid JSON at " + position_of(*original, at)};
  }
}

// The indentation the file used: the white space opening its first
// indented line.
std::pair<int, char> indentation_of(std::optional<std::string_view> original) {
  if (original) {
    const std::string_view text = *original;
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
      std::size_t n = 0;
      const std::size_t start = i + 1;
      while (start + n < text.size() && (text[start + n] == ' ' || text[start + n] == '\t')) ++n;
      if (n > 0) return {static_cast<int>(n), text[start]};
    }
  }
  return {2, ' '};
}

EditedText finish(std::optional<std::string_view> original, const Json& before, const Json& after) {
  if (before == after && original) return EditedText{std::string(*original), false};
  const auto [width, fill] = indentation_of(original);
  return EditedText{after.dump(width, fill, false, Json::error_handler_t::replace) + "\n",
                    before != after};
}

// `text` without one pair of enclosing shell quotes.
std::string unquoted(std::string_view text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    std::string plain;
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner.substr(i, 4) == "'\\''") {
        plain += '\'';
        i += 3;
      } else {
        plain += inner[i];
      }
    }
    return plain;
  }
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

// True when the program `path` is named owl (owl.exe), in any case.
bool names_owl(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  std::string name;
  for (const char c : path) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "owl" || name == "owl.exe";
}

bool is_object_with_array(const Json& value, const char* key) {
  return value.is_object() && value.contains(key) && value[key].is_array();
}

}  // namespace

std::string hook_command(std::string_view owl_path, std::string_view event) {
  bool plain = !owl_path.empty();
  for (const char c : owl_path) {
    const bool safe = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' ||
                      c == '_' || c == '-' || c == '+' || c == ',';
    if (!safe) plain = false;
  }
  std::string command;
  if (plain) {
    command = owl_path;
  } else {
    command = "'";
    for (const char c : owl_path) {
      if (c == '\'') {
        command += "'\\''";
      } else {
        command += c;
      }
    }
    command += "'";
  }
  return command + " hook " + std::string(event);
}

bool is_owl_hook_command(std::string_view command, std::string_view event) {
  const std::string suffix = " hook " + std::string(event);
  if (!command.ends_with(suffix)) return false;
  command.remove_suffix(suffix.size());
  return names_owl(unquoted(command));
}

Result<EditedText> edit_hook_settings(std::optional<std::string_view> original,
                                      std::string_view owl_path, SettingsEdit edit) {
  auto parsed = parse_object(original);
  if (!parsed) return error_of(std::move(parsed));
  const Json before = *parsed;
  Json root = *parsed;
  if (root.contains("hooks") && !root["hooks"].is_object()) {
    return Err{std::string("\"hooks\" is not an object")};
  }
  for (const HookEventName& event : kEvents) {
    if (root.contains("hooks") && root["hooks"].contains(event.host) &&
        !root["hooks"][event.host].is_array()) {
      return Err{std::string("\"hooks\".\"") + event.host + "\" is not a list"};
    }
  }

  if (edit == SettingsEdit::Install) {
    Json& hooks = root["hooks"];
    if (hooks.is_null()) hooks = Json::object();
    for (const HookEventName& event : kEvents) {
      const std::string wanted = hook_command(owl_path, event.owl);
      Json& groups = hooks[event.host];
      if (groups.is_null()) groups = Json::array();
      bool present = false;
      for (Json& group : groups) {
        if (!is_object_with_array(group, "hooks")) continue;
        for (Json& entry : group["hooks"]) {
          if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string()) {
            continue;
          }
          const std::string command = entry["command"].get<std::string>();
          if (!is_owl_hook_command(command, event.owl)) continue;
          // An entry for an owl elsewhere (moved, reinstalled) is pointed
          // at this one rather than doubled.
          if (!present) entry["command"] = wanted;
          present = true;
        }
      }
      if (!present) {
        Json group = Json::object();
        if (event.matcher != nullptr) group["matcher"] = event.matcher;
        group["hooks"] = Json::array({Json{{"type", "command"}, {"command", wanted}}});
        groups.push_back(std::move(group));
      }
    }
    return finish(original, before, root);
  }

  if (!root.contains("hooks")) return finish(original, before, root);
  Json& hooks = root["hooks"];
  bool emptied_hooks = false;
  for (const HookEventName& event : kEvents) {
    if (!hooks.contains(event.host)) continue;
    Json& groups = hooks[event.host];
    bool removed_any = false;
    for (std::size_t g = groups.size(); g-- > 0;) {
      Json& group = groups[g];
      if (!is_object_with_array(group, "hooks")) continue;
      Json& entries = group["hooks"];
      bool removed_here = false;
      for (std::size_t i = entries.size(); i-- > 0;) {
        const Json& entry = entries[i];
        if (entry.is_object() && entry.contains("command") && entry["command"].is_string() &&
            is_owl_hook_command(entry["command"].get<std::string>(), event.owl)) {
          entries.erase(i);
          removed_here = true;
        }
      }
      if (removed_here && entries.empty()) groups.erase(g);
      removed_any = removed_any || removed_here;
    }
    if (removed_any && groups.empty()) {
      hooks.erase(event.host);
      emptied_hooks = true;
    }
  }
  if (emptied_hooks && hooks.empty()) root.erase("hooks");
  return finish(original, before, root);
}

Result<EditedText> edit_mcp_servers(std::optional<std::string_view> original,
                                    std::string_view owl_path, SettingsEdit edit) {
  auto parsed = parse_object(original);
  if (!parsed) return error_of(std::move(parsed));
  const Json before = *parsed;
  Json root = *parsed;
  if (root.contains("mcpServers") && !root["mcpServers"].is_object()) {
    return Err{std::string("\"mcpServers\" is not an object")};
  }
  const bool has_owl = root.contains("mcpServers") && root["mcpServers"].contains("owl");
  if (has_owl) {
    const Json& server = root["mcpServers"]["owl"];
    const bool ours = server.is_object() && server.contains("command") &&
                      server["command"].is_string() &&
                      names_owl(server["command"].get<std::string>());
    if (!ours)
      return Err{std::string("an MCP server named \"owl\" that runs another program is there")};
  }
  if (edit == SettingsEdit::Install) {
    Json& servers = root["mcpServers"];
    if (servers.is_null()) servers = Json::object();
    Json& server = servers["owl"];
    if (server.is_null()) server = Json::object();
    // Only the keys that make it owl's server are set; others (an "env" a
    // user added) stay.
    server["type"] = "stdio";
    server["command"] = owl_path;
    server["args"] = Json::array({"mcp"});
    return finish(original, before, root);
  }
  if (has_owl) {
    root["mcpServers"].erase("owl");
    if (root["mcpServers"].empty()) root.erase("mcpServers");
  }
  return finish(original, before, root);
}

}  // namespace kiv
