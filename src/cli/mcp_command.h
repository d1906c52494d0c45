// The `owl mcp` subcommand: the owlery's commands as tools of an MCP server
// on standard input and output.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace kiv::cli {

struct McpArgs {
  std::string id;  // empty: the caller is found from the host (see run_mcp)
  bool allow_stop = false;
};

// Adds the subcommand and its options to `app`, filling `args` when parsed.
CLI::App* add_mcp_command(CLI::App& app, McpArgs& args);

// Serves until standard input ends; the exit status: 0 when the input
// ended, 1 when standard output failed, 2 for an --id that is no owl id.
// With --id, holds that owl's perch live for the host while it serves
// (mcp::HeldPerch); without, the caller is found at each call
// (mcp::CallerSource: host process, CLAUDE_CODE_SESSION_ID, OWL).
int run_mcp(const McpArgs& args);

}  // namespace kiv::cli
