// The `owl mcp` subcommand: whose the server is, then the server.
#include "cli/mcp_command.h"

#include <cstdio>
#include <memory>

#include "cli/format.h"
#include "common/owlery/layout.h"
#include "common/platform/environment.h"
#include "common/platform/process.h"
#include "common/text/text.h"
#include "owl/mcp/identity.h"
#include "owl/mcp/server.h"
#include "owl/session/host_process.h"

namespace kiv::cli {
namespace {

constexpr const char* kMcpSummary =
    "Serve the owl commands as MCP tools on standard input and output";
constexpr const char* kMcpHelp =
    "Serve the owl commands to an agent as tools of a Model Context Protocol\n"
    "server: JSON-RPC messages, one per line, on standard input and output\n"
    "(diagnostics on standard error), until standard input closes. The tools\n"
    "are send, ring, inbox, list, whoami and doctor; stop only with\n"
    "--allow-stop. Tool calls run side by side: a ring or an inbox that waits\n"
    "holds up no other request, and a client may cancel it.\n"
    "\n"
    "The calling owl is --id; without it, the owl whose live perch records\n"
    "this server's host process (the session's own owl, from its hooks), else\n"
    "the owl the session cache names for $CLAUDE_CODE_SESSION_ID, else $OWL.\n"
    "inbox, ring and whoami need one; send without one sends anonymously.\n"
    "With --id and no live perch for it (a host without hooks), the server\n"
    "holds that perch live for its host process while it runs. Every tool\n"
    "result says when that owl has messages waiting.\n"
    "\n"
    "inbox with take marks nothing by itself: the messages are marked read\n"
    "when a later inbox call acknowledges their ids (ack), so that a client\n"
    "that never read the answer finds them again. inbox with wait_seconds\n"
    "(at most 600) answers as soon as a message is pending.\n"
    "\n"
    "A request line longer than 64 MiB is refused unread, as is one nested\n"
    "deeper than 64 levels or holding more than 100,000 values; a message\n"
    "body is at most 16 MiB.";

// What initialize tells the model of whose the server is.
std::string instructions_note(const mcp::CallerSource& callers, const std::string& held_problem) {
  std::string note;
  if (auto problem = mcp::home_problem()) note += "This server has a problem: " + *problem + ".";
  const mcp::Caller caller = callers.caller();
  if (caller.id) {
    note += (note.empty() ? "" : " ") + std::string("You are the owl \"") + *caller.id + "\".";
  } else {
    note += (note.empty() ? "" : " ") + std::string("No owl id is known for you yet (") +
            caller.reason +
            "); send goes anonymously, and inbox, ring and whoami fail until one is.";
  }
  if (!held_problem.empty()) note += " " + held_problem + ".";
  return note;
}

}  // namespace

CLI::App* add_mcp_command(CLI::App& app, McpArgs& args) {
  CLI::App* mcp = app.add_subcommand("mcp", kMcpSummary);
  mcp->add_option("--id", args.id,
                  "The id of the calling owl (default: the owl of the host's session, else "
                  "$OWL)")
      ->type_name("ID");
  mcp->add_flag("--allow-stop", args.allow_stop,
                "Offer the stop tool, with which the agent can end other owls' sessions");
  mcp->footer(kMcpHelp);
  return mcp;
}

int run_mcp(const McpArgs& args) {
  // The same rule as every other place that creates a perch: --id may hold
  // a perch live.
  if (!args.id.empty()) {
    if (const auto refusal = new_owl_id_refusal(args.id)) {
      std::fputs(
          ("owl mcp: --id " + printable(args.id) + " cannot be an owl id: " + *refusal + "\n")
              .c_str(),
          stderr);
      return kExitUsage;
    }
  }
  mcp::IdentityInputs inputs;
  if (!args.id.empty()) inputs.id = args.id;
  inputs.host_pid = find_host_process();
  inputs.session_id = platform::read_env("CLAUDE_CODE_SESSION_ID");
  inputs.owl = platform::read_env("OWL");

  // A host without hooks: the server keeps the perch of --id live while
  // it runs, for the host's process.
  std::unique_ptr<mcp::HeldPerch> held;
  std::string held_problem;
  if (inputs.id) {
    held = std::make_unique<mcp::HeldPerch>(
        *inputs.id, inputs.host_pid.value_or(platform::current_process_id()),
        inputs.session_id.present() ? inputs.session_id.value : std::string());
    if (!held->held() && !held->problem().empty()) {
      held_problem = held->problem();
      std::fputs(("owl mcp: " + held_problem + "\n").c_str(), stderr);
    }
  }

  auto callers = std::make_shared<mcp::CallerSource>(std::move(inputs));
  mcp::ServerOptions options;
  options.allow_stop = args.allow_stop;
  options.version = KIV_VERSION;
  options.context.caller = [callers] { return callers->caller(); };
  options.instructions_note = [callers, held_problem] {
    return instructions_note(*callers, held_problem);
  };
  options.home_problem = [] { return mcp::home_problem(); };
  return mcp::serve(stdin, stdout, stderr, std::move(options));
}

}  // namespace kiv::cli
