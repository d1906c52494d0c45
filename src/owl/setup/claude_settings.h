// Editing the agent host's JSON configuration files as text: its settings
// file (the hooks that call owl) and its MCP server list (owl's server).
// Pure functions: they read and write no file.
//
// Edits rewrite only the bytes of owl's own entries: every other byte (keys,
// entries, order, number spellings, escapes, a byte-order mark, CR LF line
// ends, indentation) stays as it was, and an edit that changes nothing gives
// back the very same text, so running setup again leaves a file
// byte-identical. New entries are laid out like their neighbours.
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

// How long the host lets the background idle waiter run, in seconds (its
// hook's "timeout"): a day. The waiter ends itself a minute before; a
// session idle for longer hears its mail at its next prompt.
inline constexpr int kIdleHookTimeout = 86400;

// What an install puts in besides the five hooks.
struct SettingsOptions {
  // The idle waiter: a second Stop hook ("owl hook idle") that the host runs
  // in the background and that wakes the session when mail arrives. Without
  // it an install takes an earlier one out.
  bool wake = true;
  // The user's KIV_HOME, written into the MCP server's "env" so that the
  // server, started with a minimal environment, finds the same home.
  std::optional<std::string> kiv_home;
  // The host's key of a project (its absolute directory): the MCP server goes
  // into that project's own "mcpServers" under "projects" (the host's local
  // scope) instead of the file's top-level one.
  std::optional<std::string> local_project;
};

// The hook command that runs owl at `owl_path` for `event` ("session-start",
// ...): the path quoted for the shell the host runs hooks with, when it
// needs quoting, then "hook" and the event.
std::string hook_command(std::string_view owl_path, std::string_view event);

// True when `command` is an owl hook command for `event`, whichever owl it
// names: a first word (quoted or not) naming a program whose file name is
// "owl" or "owl.exe", then "hook EVENT", then anything the user added (a
// flag, a redirection).
bool is_owl_hook_command(std::string_view command, std::string_view event);

// The owl hook command `command` with its program replaced by `owl_path`
// (quoted as hook_command quotes it); the words after it stay as they are.
std::string retargeted_hook_command(std::string_view command, std::string_view owl_path);

// The settings file `original` (nothing when the file is absent; white
// space alone counts as an empty object) with owl's hooks put in (Install:
// one entry per event and, with `options.wake`, the idle waiter; an owl
// entry already there, edited by the user or naming an owl elsewhere, is
// kept with its program pointed at this owl) or taken out (Remove: exactly
// owl's entries, the user's edited ones included; a group, event list or
// "hooks" object emptied by that goes too). Fails when the text is not a
// JSON object, naming the line and column, or when "hooks" or an event's
// list has the wrong type.
Result<EditedText> edit_hook_settings(std::optional<std::string_view> original,
                                      std::string_view owl_path, SettingsEdit edit,
                                      const SettingsOptions& options = {});

// The MCP configuration `original` (as above) with the server "owl"
// (command `owl_path`, argument "mcp", and "env" KIV_HOME when
// `options.kiv_home` is set) put into or taken out of its "mcpServers" (or
// the project's, with `options.local_project`). Other keys of owl's server
// (an "env" the user added) stay. Fails as edit_hook_settings does, and when
// a server named "owl" that runs another program is there.
Result<EditedText> edit_mcp_servers(std::optional<std::string_view> original,
                                    std::string_view owl_path, SettingsEdit edit,
                                    const SettingsOptions& options = {});

}  // namespace kiv
