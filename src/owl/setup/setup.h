// `owl setup claude`: owl's hooks (and, on request, its MCP server) in the
// agent host's configuration files, for the user or for one project.
//
// Reads and replaces only the host's files named below, each by a new file
// renamed over the old. The old text is kept beside it as "<file>.bak" (the
// text before the latest change), and the file as it was before owl first
// changed it as "<file>.before-owl", written once and never replaced. The
// host rewrites its user file (~/.claude.json) often: a file is replaced only
// while it still holds the text the edit was made on (checked just before
// the rename, once the new text is on disk); when another program changed it
// meanwhile, setup reads and edits it again, a bounded number of times.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "owl/setup/claude_settings.h"

namespace kiv {

struct SetupRequest {
  // The project's directory, or nothing for the user's own files.
  std::optional<std::filesystem::path> project;
  // The user's home directory (for the user's files).
  std::filesystem::path user_home;
  std::string owl_path;  // the absolute path of the owl to call
  bool mcp = false;      // also the MCP server
  // With `project`: the project's own files that are not committed
  // (.claude/settings.local.json, and the project's entry of the user's
  // ~/.claude.json for the MCP server) rather than the shared ones.
  bool local = false;
  SettingsEdit edit = SettingsEdit::Install;
  SettingsOptions options;  // the idle waiter, KIV_HOME for the server
};

// One file of the setup: where it is, its text before (nothing when it is
// absent) and after.
struct SetupFile {
  std::filesystem::path path;  // the file written (a link's target)
  std::optional<std::string> before;
  EditedText after;
  bool mcp = false;  // the MCP file, not the settings file
};

// The host's settings file: <project>/.claude/settings.json (with local,
// settings.local.json) or <home>/.claude/settings.json; its MCP file:
// <project>/.mcp.json, or <home>/.claude.json for the user and for a local
// setup.
std::filesystem::path settings_path(const SetupRequest& request);
std::filesystem::path mcp_path(const SetupRequest& request);

// Reads and edits every file of the request, writing nothing. Fails, naming
// the file, when one cannot be read or edited; then no file is to change.
Result<std::vector<SetupFile>> plan_setup(const SetupRequest& request);

// How many times a file is read and edited again when another program keeps
// changing it under setup.
inline constexpr int kSetupAttempts = 20;

// Writes the files of a plan that change: the old text to "<file>.bak"
// (and, once, to "<file>.before-owl" when it holds nothing of owl's), then
// the new text renamed over the file while it still holds the text that was
// read; the directories above a new file are created. A file changed
// meanwhile is planned again from its new text (up to kSetupAttempts in
// all), and `files` is updated to what was written. Stops at the first
// failure, naming the file; a file that keeps changing is left as the other
// program wrote it, and the failure says so.
Result<void> apply_setup(const SetupRequest& request, std::vector<SetupFile>& files);

}  // namespace kiv
