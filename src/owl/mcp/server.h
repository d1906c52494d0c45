// The MCP server of the owl program: the protocol's lifecycle over JSON-RPC
// 2.0 on standard input and output, and the owl commands as its tools.
//
// One server serves one client. Requests are read one after the other; each
// tool call runs on a thread of its own, so that a call that waits (a ring,
// an inbox with wait_seconds) holds up no other request, ping included, and
// can be cancelled. Any number of servers may run at once, beside every
// other command.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/bounded_json.h"
#include "owl/mcp/json_rpc.h"
#include "owl/mcp/tools.h"

namespace kiv::mcp {

// The protocol revisions the server speaks, newest first; the first is the
// one it answers a client that asks for another.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18"};

// The longest request line the server reads, in bytes (64 MiB): a send of the
// largest body (16 MiB) fits even with most of its text escaped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// What a request line may cost once parsed: no request of the protocol
// nests deeper than a few levels or holds more than a few thousand values
// (an ack of the most ids is 10,000), so that hostile shapes are refused
// before they cost stack or memory.
inline constexpr JsonLimits kRequestLimits{64, 100'000};

// The most tool calls that run at once; the server reads no further request
// while this many run, so memory stays bounded whatever a client pipelines.
inline constexpr std::size_t kMaxCallsAtOnce = 64;
// The most of them that may wait long (ring, inbox with wait_seconds); one
// more is refused as a tool error, so that quick calls always find room.
inline constexpr std::size_t kMaxWaitingCalls = 32;

struct ServerOptions {
  ToolContext context;
  bool allow_stop = false;
  std::string version;  // the serverInfo version
  std::size_t max_line_bytes = kMaxLineBytes;
  JsonLimits limits = kRequestLimits;  // what one request may cost once parsed
  // Said in initialize's instructions (who the caller is, or why no tool
  // can work), after the fixed text; may be empty.
  std::function<std::string()> instructions_note = [] { return std::string(); };
  // Why the home is not in order (see home_problem()), added to every
  // tool error; nothing when it is.
  std::function<std::optional<std::string>()> home_problem = [] {
    return std::optional<std::string>();
  };
};

// A tool call, to be run apart from the reading of requests.
struct ToolCall {
  Json id;
  bool may_wait = false;
  // Runs the call and makes its response line (no line feed). `stop` asks
  // a waiting call to end now.
  std::function<std::string(std::stop_token stop)> run;
};

// What the server makes of one input line: at most one of the three.
struct Received {
  std::optional<std::string> line;  // a response to write now (no line feed)
  std::optional<ToolCall> call;     // a tool call to run, then answer
  std::optional<Json> cancel;       // the id of a request the client cancelled
};

class Server final {
 public:
  explicit Server(ServerOptions options);

  // What to do for one message line. Not safe to call from two threads at
  // once; the calls it hands out may run on any thread, at the same time.
  Received receive(std::string_view line);

  // The response to one line, a tool call run here and now; nothing for a
  // notification, a response, or an empty line.
  std::optional<std::string> handle(std::string_view line);

  // The reply to a line that was longer than the bound and not read.
  std::string too_long() const;

  // The response line of a tool call that failed with `text`, as the
  // model reads such a failure.
  std::string tool_error(const Json& id, std::string text) const;

  bool initialized() const { return initialized_; }

 private:
  Received dispatch(const Json& id, const std::string& method, const Json& params);
  std::string initialize(const Json& id, const Json& params);
  std::string list_tools(const Json& id) const;
  Received call_tool(const Json& id, const Json& params);
  std::string tool_reply(const Json& id, ToolResult result) const;

  ServerOptions options_;
  std::vector<Tool> tools_;
  bool initialized_ = false;
};

// The key under which a request id is known while its call runs.
std::string request_key(const Json& id);

// Serves the messages of `in` until it ends, writing each reply as one line
// to `out` and diagnostics to `err`. Tool calls run on threads of their own
// (at most kMaxCallsAtOnce); a call the client cancels is asked to stop and
// gets no answer. When the input ends, waiting calls are asked to stop,
// every call still running is answered, and serve returns. Returns 0 when
// the input ended, 1 when `out` could not be written (the client is gone).
int serve(std::FILE* in, std::FILE* out, std::FILE* err, ServerOptions options);

}  // namespace kiv::mcp
