// `owl setup claude`: owl's hooks (and, on request, its MCP server) in the
// agent host's configuration files, for the user or for one project.
//
// Reads and replaces only the host's files named below, each by a new file
// renamed over the old, the old kept beside it as "<file>.bak". Two setups
// of the same file at once may each write their own edit; the last stands.
// The host may rewrite its user file (~/.claude.json) while it runs; the
// edit is made on the text read a moment before.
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
  SettingsEdit edit = SettingsEdit::Install;
};

// One file of the setup: where it is, its text before (nothing when it is
// absent) and after.
struct SetupFile {
  std::filesystem::path path;  // the file written (a link's target)
  std::optional<std::string> before;
  EditedText after;
};

// The host's settings file: <project>/.claude/settings.json or
// <home>/.claude/settings.json; its MCP file: <project>/.mcp.json or
// <home>/.claude.json.
std::filesystem::path settings_path(const SetupRequest& request);
std::filesystem::path mcp_path(const SetupRequest& request);

// Reads and edits every file of the request, writing nothing. Fails, naming
// the file, when one cannot be read or edited; then no file is to change.
Result<std::vector<SetupFile>> plan_setup(const SetupRequest& request);

// Writes the files of a plan that change: the old text to "<file>.bak"
// (when there was a file), then the new text renamed over the file; the
// directories above a new file are created. Stops at the first failure,
// naming the file.
Result<void> apply_setup(const std::vector<SetupFile>& files);

}  // namespace kiv
