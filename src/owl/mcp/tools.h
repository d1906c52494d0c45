// The owl commands as tools of the MCP server: their descriptions, input and
// output schemas, and the calls that run them over the outcome records.
//
// A call runs the command as the owl program would, in this process; calls
// of one server may run at once on several threads (they share only the
// ToolContext, whose parts lock for themselves), and beside any other owl
// command in other processes. Taking mail is in one place: call_inbox
// marks read exactly the ids a client acknowledges that Handouts gave it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "owl/mcp/identity.h"
#include "owl/mcp/json_rpc.h"

namespace kiv::mcp {

// The messages that `inbox` with take has given out and the client has not
// acknowledged yet, per owl: only these may be marked read by an ack, so
// that marking one proves the client had the answer that held its id. At
// most kMaxHandouts per owl are kept (the oldest ids are forgotten first,
// and stay pending). Safe to use from several threads.
class Handouts final {
 public:
  static constexpr std::size_t kMaxHandouts = 10'000;

  void give(const std::string& owl, const std::vector<std::int64_t>& ids);
  // The ids of `acked` that were given out to `owl` and not claimed yet;
  // they are forgotten here (the caller marks them).
  std::vector<std::int64_t> claim(const std::string& owl, const std::vector<std::int64_t>& acked);

 private:
  std::mutex mutex_;
  std::map<std::string, std::set<std::int64_t>> given_;
};

// Who calls, and the state the calls of one server share.
struct ToolContext {
  // The calling owl as found for this call (an id, or why there is none).
  std::function<Caller()> caller;
  std::shared_ptr<Handouts> handouts = std::make_shared<Handouts>();
};

// What a call came to. A failure of the command is a result too
// (`is_error`), for the model to read; only the protocol's own faults are
// JSON-RPC errors.
struct ToolResult {
  bool is_error = false;
  std::string text;                       // the content's text
  std::optional<std::string> structured;  // the record's JSON text, as `owl ... --json` has it
  // Further sentences for the model, after the text (one content item each).
  std::vector<std::string> notes;
  // How many pending messages of the caller the result itself shows, so
  // that the mail notice counts only the others.
  std::size_t messages_shown = 0;
  // The caller the result was made for, when the call needed one: the mail
  // notice counts that owl's messages.
  std::optional<std::string> caller;
};

// What the protocol says of a tool, besides its name (tools/list's
// "annotations"): hints for the client, which may ask the user before a
// destructive call.
struct ToolAnnotations {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;  // written for a model
  Json input_schema;
  Json output_schema;
  ToolAnnotations annotations;
  // Runs the call. `stop` is requested when the client cancels it or the
  // input ends: a call that waits returns at once then.
  std::function<ToolResult(const Json& arguments, const ToolContext& context, std::stop_token stop)>
      call;
  // True when a call with these arguments may wait long (ring, inbox with
  // wait_seconds): such calls are counted against their own bound.
  std::function<bool(const Json& arguments)> may_wait = [](const Json&) { return false; };
};

// The tools, in the order tools/list gives them: send, ring, inbox, list,
// whoami, doctor, and stop only when `allow_stop` is set.
std::vector<Tool> make_tools(bool allow_stop);

// The reason `arguments` do not meet `schema` (an object schema of the
// subset the tools use: typed properties, required names, no others,
// integer bounds, arrays of integers with a most number of items), or
// nothing when they do.
std::optional<std::string> argument_problem(const Json& arguments, const Json& schema);

// The sentence telling the caller of its waiting mail ("1 message waiting;
// call inbox to read it"), or nothing when `count` is 0.
std::optional<std::string> mail_notice(std::int64_t count);

// The number of messages pending for `identity`, 0 when it has no perch or
// its spool cannot be read (the notice is a courtesy, never a failure).
std::int64_t waiting_messages(std::string_view identity);

// The longest an inbox call may wait for mail (wait_seconds), in seconds:
// as long as a ring may wait; clients give up on a request after their own
// timeout (60 s in the common SDKs unless the caller sets more).
inline constexpr std::int64_t kMaxInboxWaitSeconds = 600;

}  // namespace kiv::mcp
