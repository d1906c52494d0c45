// The `owl mcp` subcommand: the identity from --id or OWL, then the server.
#include "cli/mcp_command.h"

#include <cstdio>

#include "cli/format.h"
#include "common/owlery/layout.h"
#include "common/platform/environment.h"
#include "common/text/text.h"
#include "owl/mcp/server.h"

namespace kiv::cli {
namespace {

constexpr const char* kMcpSummary =
    "Serve the owl commands as MCP tools on standard input and output";
constexpr const char* kMcpHelp =
    "Serve the owl commands to an agent as tools of a Model Context Protocol\n"
    "server: JSON-RPC messages, one per line, on standard input and output\n"
    "(diagnostics on standard error), until standard input closes. The tools\n"
    "are send, ring, inbox, list, whoami and doctor; stop only with\n"
    "--allow-stop. The calling owl is --id, else $OWL; inbox, ring and whoami\n"
    "need it, and send without it sends anonymously. Every tool result says when that owl has "
    "messages waiting.\n"
    "A request line longer than 64 MiB is refused unread; a message body is\n"
    "at most 16 MiB.";

bool valid_id(std::string_view id) { return is_valid_owl_id(id) && is_valid_utf8(id); }

}  // namespace

CLI::App* add_mcp_command(CLI::App& app, McpArgs& args) {
  CLI::App* mcp = app.add_subcommand("mcp", kMcpSummary);
  mcp->add_option("--id", args.id, "The id of the calling owl (default: $OWL)")->type_name("ID");
  mcp->add_flag("--allow-stop", args.allow_stop,
                "Offer the stop tool, with which the agent can end other owls' sessions");
  mcp->footer(kMcpHelp);
  return mcp;
}

int run_mcp(const McpArgs& args) {
  mcp::ServerOptions options;
  options.allow_stop = args.allow_stop;
  options.version = KIV_VERSION;
  if (!args.id.empty()) {
    if (!valid_id(args.id)) {
      std::fputs(("owl mcp: --id is not a valid owl id: " + printable(args.id) + "\n").c_str(),
                 stderr);
      return kExitUsage;
    }
    options.context.identity = args.id;
  } else {
    const platform::EnvValue owl = platform::read_env("OWL");
    if (owl.state == platform::EnvValue::State::Absent || owl.value.empty()) {
      options.context.no_identity_reason = "the server was started without --id and OWL is not set";
    } else if (owl.state == platform::EnvValue::State::NotUnicode || !valid_id(owl.value)) {
      options.context.no_identity_reason = "OWL is not a valid owl id: " + printable(owl.value);
    } else {
      options.context.identity = owl.value;
    }
  }
  return mcp::serve(stdin, stdout, stderr, std::move(options));
}

}  // namespace kiv::cli
