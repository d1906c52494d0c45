// Editing the agent host's JSON configuration files as text: its settings
// file (the hooks that call owl) and its MCP server list (owl's server).
// Pure functions: they read and write no file.
//
// Every key, entry and order that is not owl's own stays as it was; an
// edit that changes nothing gives back the very same text, so running setup
// again leaves a file byte-identical. A file that changes is written with
// the indentation it had (two spaces when that cannot be seen).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

enum class SettingsEdit { Install, Remove };

// An edited file: its new text, and whether it differs from the old.
struct EditedText {
  std::string text;
  bool changed = false;
};

// The hook command that runs owl at `owl_path` for `event` ("session-start",
// ...): the path quoted for the shell the host runs hooks with, when it
// needs quoting, then "hook" and the event.
std::string hook_command(std::string_view owl_path, std::string_view event);

// True when `command` is an owl hook command for `event`, whichever owl it
// names: a program whose file name is "owl" or "owl.exe", then "hook EVENT".
bool is_owl_hook_command(std::string_view command, std::string_view event);

// The settings file `original` (nothing when the file is absent; white
// space alone counts as an empty object) with owl's five hooks put in
// (Install: one entry per event, an older owl's entry pointed at this owl)
// or taken out (Remove: exactly owl's entries; a group, event list or
// "hooks" object emptied by that goes too). Fails when the text is not a
// JSON object, naming the line and column, or when "hooks" or an event's
// list has the wrong type.
Result<EditedText> edit_hook_settings(std::optional<std::string_view> original,
                                      std::string_view owl_path, SettingsEdit edit);

// The MCP configuration `original` (as above) with the server "owl"
// (command `owl_path`, argument "mcp") put into or taken out of its
// "mcpServers". Fails as edit_hook_settings does, and when a server named
// "owl" that runs another program is there.
Result<EditedText> edit_mcp_servers(std::optional<std::string_view> original,
                                    std::string_view owl_path, SettingsEdit edit);

}  // namespace kiv
