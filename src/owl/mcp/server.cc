// The MCP server: message checks, lifecycle, and tool dispatch.
#include "owl/mcp/server.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/fatal.h"
#include "common/text/text.h"

namespace kiv::mcp {
namespace {

constexpr const char* kInstructions =
    "These tools reach the other agent sessions (owls) on this machine: list them, send them "
    "messages, and read your inbox. When a tool result says messages are waiting, call inbox.";

Reply error_reply(const Json& id, int code, std::string_view message) {
  return Reply{error_response(id, code, message), {}};
}

Json text_content(std::string_view text) {
  return Json{{"type", "text"}, {"text", std::string(text)}};
}

// A request id as the protocol allows it: a string or an integer.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// A line that is not UTF-8 is no JSON text; a tools/call among such lines
// is still told, as a tool result, that its arguments were refused.
std::optional<Json> request_id_of_tool_call(std::string_view line) {
  const Json message = Json::parse(lossy_utf8(line), nullptr, false);
  if (!message.is_object() || !message.contains("id") || !valid_id(message["id"])) {
    return std::nullopt;
  }
  if (message.value("method", Json()) != "tools/call") return std::nullopt;
  return message["id"];
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)), tools_(make_tools(options_.allow_stop)) {}

std::string Server::too_long() const {
  return error_response(nullptr, kInvalidRequest,
                        "request line longer than " + std::to_string(options_.max_line_bytes) +
                            " bytes; it was not read");
}

std::optional<Reply> Server::handle(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  if (!is_valid_utf8(line)) {
    if (auto id = request_id_of_tool_call(line)) {
      return tool_reply(*id, ToolResult{true,
                                        "the request holds bytes that are not UTF-8; send the body "
                                        "and every other text as UTF-8",
                                        {},
                                        {},
                                        0});
    }
    return error_reply(nullptr, kParseError, "parse error: the line is not UTF-8 text");
  }
  const Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded()) return error_reply(nullptr, kParseError, "parse error: not JSON");
  if (message.is_array()) {
    return error_reply(nullptr, kInvalidRequest,
                       "invalid request: batches are not part of this protocol revision");
  }
  if (!message.is_object())
    return error_reply(nullptr, kInvalidRequest, "invalid request: not an object");

  const bool has_id = message.contains("id");
  const Json id = has_id ? message["id"] : Json(nullptr);
  if (has_id && !valid_id(id)) {
    return error_reply(nullptr, kInvalidRequest,
                       "invalid request: the id must be a string or an integer");
  }
  if (!message.contains("method")) {
    // A response (we send no requests, so none is awaited) or a stray id.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return error_reply(id, kInvalidRequest, "invalid request: no method");
  }
  if (message.value("jsonrpc", Json()) != "2.0" || !message["method"].is_string()) {
    if (!has_id) return std::nullopt;
    return error_reply(id, kInvalidRequest, "invalid request: not a JSON-RPC 2.0 request");
  }
  const std::string method = message["method"].get<std::string>();
  const Json params = message.contains("params") ? message["params"] : Json::object();

  if (!has_id) {
    // Notifications get no answer, known or not; the initialized notice and
    // cancellations change nothing, as every request is answered before the
    // next is read.
    return std::nullopt;
  }
  if (!params.is_object()) return error_reply(id, kInvalidParams, "invalid params: not an object");
  return dispatch(id, method, params);
}

Reply Server::dispatch(const Json& id, const std::string& method, const Json& params) {
  if (method == "initialize") return initialize(id, params);
  if (method == "ping") return Reply{result_response(id, "{}"), {}};
  if (!initialized_) {
    return error_reply(id, kInvalidRequest,
                       "not initialized: the first request must be initialize");
  }
  if (method == "tools/list") return list_tools(id);
  if (method == "tools/call") return call_tool(id, params);
  return error_reply(id, kMethodNotFound, "method not found: " + method);
}

Reply Server::initialize(const Json& id, const Json& params) {
  if (initialized_) return error_reply(id, kInvalidRequest, "invalid request: already initialized");
  if (!params.contains("protocolVersion") || !params["protocolVersion"].is_string()) {
    return error_reply(id, kInvalidParams, "invalid params: protocolVersion must be a string");
  }
  const std::string asked = params["protocolVersion"].get<std::string>();
  // A revision we speak is answered as asked; any other gets our newest, and
  // the client decides whether it can go on.
  std::string_view version = kProtocolVersions[0];
  for (std::string_view known : kProtocolVersions) {
    if (asked == known) version = known;
  }
  initialized_ = true;
  Json result = Json::object();
  result["protocolVersion"] = std::string(version);
  result["capabilities"] = Json{{"tools", {{"listChanged", false}}}};
  result["serverInfo"] = Json{{"name", "owl"}, {"title", "owl"}, {"version", options_.version}};
  result["instructions"] = kInstructions;
  return Reply{result_response(id, dump(result)), {}};
}

Reply Server::list_tools(const Json& id) const {
  Json list = Json::array();
  for (const Tool& tool : tools_) {
    Json entry = Json::object();
    entry["name"] = tool.name;
    entry["title"] = tool.title;
    entry["description"] = tool.description;
    entry["inputSchema"] = tool.input_schema;
    entry["outputSchema"] = tool.output_schema;
    list.push_back(std::move(entry));
  }
  return Reply{result_response(id, dump(Json{{"tools", std::move(list)}})), {}};
}

Reply Server::call_tool(const Json& id, const Json& params) {
  if (!params.contains("name") || !params["name"].is_string()) {
    return error_reply(id, kInvalidParams, "invalid params: name must be a string");
  }
  const std::string name = params["name"].get<std::string>();
  const auto tool =
      std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
  if (tool == tools_.end()) {
    std::string text = "unknown tool: " + name;
    if (name == "stop") text += " (the server was started without --allow-stop)";
    return error_reply(id, kInvalidParams, text);
  }
  const Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  if (auto problem = argument_problem(arguments, tool->input_schema)) {
    return tool_reply(id, ToolResult{true, name + ": " + *problem, {}, {}, 0});
  }
  ToolResult result;
  try {
    result = tool->call(arguments, options_.context);
  } catch (const FatalError& e) {
    // Fatal for the command, not for the server: the next call may find the
    // home in order again.
    result = ToolResult{true, name + " failed: " + std::string(e.what()), {}, {}, 0};
  }
  return tool_reply(id, std::move(result));
}

Reply Server::tool_reply(const Json& id, ToolResult result) {
  Json content = Json::array();
  content.push_back(text_content(result.text));
  if (options_.context.identity) {
    const std::int64_t waiting = waiting_messages(*options_.context.identity) -
                                 static_cast<std::int64_t>(result.messages_shown);
    if (auto notice = mail_notice(waiting)) content.push_back(text_content(*notice));
  }
  // The record is spliced in as written, so that it stays byte for byte
  // what `owl ... --json` prints.
  std::string text = R"({"content":)" + dump(content);
  if (result.structured) text += R"(,"structuredContent":)" + *result.structured;
  text += result.is_error ? R"(,"isError":true})" : R"(,"isError":false})";
  return Reply{result_response(id, text), std::move(result.after_written)};
}

int serve(std::FILE* in, std::FILE* out, std::FILE* err, ServerOptions options) {
  LineReader reader(in, options.max_line_bytes);
  Server server(std::move(options));
  auto write_line = [&](const std::string& line) {
    return std::fwrite(line.data(), 1, line.size(), out) == line.size() &&
           std::fputc('\n', out) != EOF && std::fflush(out) == 0;
  };
  for (;;) {
    InputLine line = reader.next();
    std::optional<Reply> reply;
    switch (line.kind) {
      case InputLine::Kind::End:
        return 0;
      case InputLine::Kind::Cut:
        // The client closed its end mid-message: no one is left to answer.
        std::fputs("owl mcp: the input ended inside a message; it was dropped\n", err);
        return 0;
      case InputLine::Kind::TooLong:
        std::fputs("owl mcp: a request line over the size bound was skipped\n", err);
        reply = Reply{server.too_long(), {}};
        break;
      case InputLine::Kind::Whole:
        reply = server.handle(line.text);
        break;
    }
    if (!reply) continue;
    if (!write_line(reply->line)) {
      std::fputs("owl mcp: cannot write to standard output\n", err);
      return 1;
    }
    if (reply->after_written) {
      std::optional<std::string> problem;
      try {
        problem = reply->after_written();
      } catch (const FatalError& e) {
        problem = e.what();
      }
      if (problem) std::fputs(("owl mcp: " + *problem + "\n").c_str(), err);
    }
  }
}

}  // namespace kiv::mcp
