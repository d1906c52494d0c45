// The owl commands as tools of the MCP server: their descriptions, input and
// output schemas, and the calls that run them over the outcome records.
//
// A call runs the command as the owl program would, in this process; calls
// may run beside any other owl command in other processes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owl/mcp/json_rpc.h"

namespace kiv::mcp {

// Who calls, and what the server allows.
struct ToolContext {
  // The calling owl's id, when the server has a valid one.
  std::optional<std::string> identity;
  // Why there is none ("no --id was given and OWL is not set", ...), shown
  // by a tool that needs one.
  std::string no_identity_reason;
};

// What a call came to. A failure of the command is a result too
// (`is_error`), for the model to read; only the protocol's own faults are
// JSON-RPC errors.
struct ToolResult {
  bool is_error = false;
  std::string text;                       // the content's text
  std::optional<std::string> structured;  // the record's JSON text, as `owl ... --json` has it
  // Runs once the response is on the output (a take marks delivered only
  // what the caller was surely given); may be empty. Returns what went
  // wrong, for standard error: the response is out and cannot be changed.
  std::function<std::optional<std::string>()> after_written;
  // How many pending messages of the caller the result itself shows, so
  // that the mail notice counts only the others.
  std::size_t messages_shown = 0;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;  // written for a model
  Json input_schema;
  Json output_schema;
  std::function<ToolResult(const Json& arguments, const ToolContext& context)> call;
};

// The tools, in the order tools/list gives them: send, ring, inbox, list,
// whoami, doctor, and stop only when `allow_stop` is set.
std::vector<Tool> make_tools(bool allow_stop);

// The reason `arguments` do not meet `schema` (an object schema of the
// subset the tools use: typed properties, required names, no others,
// integer bounds), or nothing when they do.
std::optional<std::string> argument_problem(const Json& arguments, const Json& schema);

// The sentence telling the caller of its waiting mail ("1 message waiting;
// call inbox to read it"), or nothing when `count` is 0.
std::optional<std::string> mail_notice(std::int64_t count);

// The number of messages pending for `identity`, 0 when it has no perch or
// its spool cannot be read (the notice is a courtesy, never a failure).
std::int64_t waiting_messages(std::string_view identity);

}  // namespace kiv::mcp
