// The MCP server of the owl program: the protocol's lifecycle over JSON-RPC
// 2.0 on standard input and output, and the owl commands as its tools.
//
// One server serves one client, answering each request before it reads the
// next; any number of servers may run at once, beside every other command.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owl/mcp/json_rpc.h"
#include "owl/mcp/tools.h"

namespace kiv::mcp {

// The protocol revisions the server speaks, newest first; the first is the
// one it answers a client that asks for another.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18"};

// The longest request line the server reads, in bytes (64 MiB): a send of the
// largest body (16 MiB) fits even with most of its text escaped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

struct ServerOptions {
  ToolContext context;
  bool allow_stop = false;
  std::string version;  // the serverInfo version
  std::size_t max_line_bytes = kMaxLineBytes;
};

// What the server says to one input line: a response line (no line feed),
// and what to run once it is written.
struct Reply {
  std::string line;
  std::function<std::optional<std::string>()> after_written;
};

class Server final {
 public:
  explicit Server(ServerOptions options);

  // The reply to one message line, or nothing for a notification, a
  // response, or an empty line.
  std::optional<Reply> handle(std::string_view line);

  // The reply to a line that was longer than the bound and not read.
  std::string too_long() const;

  bool initialized() const { return initialized_; }

 private:
  Reply dispatch(const Json& id, const std::string& method, const Json& params);
  Reply initialize(const Json& id, const Json& params);
  Reply list_tools(const Json& id) const;
  Reply call_tool(const Json& id, const Json& params);
  Reply tool_reply(const Json& id, ToolResult result);

  ServerOptions options_;
  std::vector<Tool> tools_;
  bool initialized_ = false;
};

// Serves the messages of `in` until it ends, writing each reply as one line
// to `out` and diagnostics to `err`. Returns 0 when the input ended, 1 when
// `out` could not be written (the client is gone).
int serve(std::FILE* in, std::FILE* out, std::FILE* err, ServerOptions options);

}  // namespace kiv::mcp
