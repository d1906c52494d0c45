// The MCP server: message checks, lifecycle, tool dispatch, and the calls
// that run beside the reading of requests.
#include "owl/mcp/server.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fatal.h"
#include "common/text/text.h"

namespace kiv::mcp {
namespace {

constexpr const char* kInstructions =
    "These tools reach the other agent sessions (owls) on this machine: list them, send them "
    "messages, and read your inbox. When a tool result says messages are waiting, call inbox.";

Received answer(std::string line) {
  Received received;
  received.line = std::move(line);
  return received;
}

Received error_reply(const Json& id, int code, std::string_view message) {
  return answer(error_response(id, code, message));
}

Json text_content(std::string_view text) {
  return Json{{"type", "text"}, {"text", std::string(text)}};
}

// A request id as the protocol allows it: a string or an integer.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// A line that is not UTF-8 is no JSON text; a tools/call among such lines
// is still told, as a tool result, that its arguments were refused.
std::optional<Json> request_id_of_tool_call(std::string_view line, const JsonLimits& limits) {
  const auto parsed = parse_bounded_json<Json>(lossy_utf8(line), limits);
  if (!parsed) return std::nullopt;
  const Json& message = *parsed;
  if (!message.is_object() || !message.contains("id") || !valid_id(message["id"])) {
    return std::nullopt;
  }
  if (message.value("method", Json()) != "tools/call") return std::nullopt;
  return message["id"];
}

// Reads a line for its top-level "id" alone, building nothing and stopping
// at `max_depth`: a refused request whose id came before the excess still
// gets its error under its own id, so the client is not left waiting.
class TopLevelId final : public nlohmann::json_sax<Json> {
 public:
  explicit TopLevelId(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value)); }
  bool string(string_t& value) override { return scalar(Json(value)); }
  bool binary(binary_t&) override { return scalar(Json()); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& value) override {
    at_id_ = depth_ == 1 && value == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<Json> id;

 private:
  bool scalar(Json value) {
    if (at_id_ && depth_ == 1 && valid_id(value)) id = std::move(value);
    at_id_ = false;
    return true;
  }
  bool open() {
    at_id_ = false;
    return ++depth_ <= max_depth_;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool at_id_ = false;
};

Json id_before_the_excess(std::string_view line, std::size_t max_depth) {
  TopLevelId reader(max_depth);
  (void)Json::sax_parse(line.begin(), line.end(), &reader);
  return reader.id.value_or(Json(nullptr));
}

Json annotations_of(const Tool& tool) {
  // Every hint spelled out: the protocol's defaults take a tool that is not
  // read-only for destructive and open-world, and none of ours reaches
  // beyond this machine.
  Json hints = Json::object();
  hints["title"] = tool.title;
  hints["readOnlyHint"] = tool.annotations.read_only;
  hints["destructiveHint"] = tool.annotations.destructive;
  hints["idempotentHint"] = tool.annotations.idempotent;
  hints["openWorldHint"] = false;
  return hints;
}

}  // namespace

std::string request_key(const Json& id) { return dump(id); }

Server::Server(ServerOptions options)
    : options_(std::move(options)), tools_(make_tools(options_.allow_stop)) {}

std::string Server::too_long() const {
  return error_response(nullptr, kInvalidRequest,
                        "request line longer than " + std::to_string(options_.max_line_bytes) +
                            " bytes; it was not read");
}

std::string Server::tool_error(const Json& id, std::string text) const {
  return tool_reply(id, ToolResult{true, std::move(text), {}, {}, 0, {}});
}

std::optional<std::string> Server::handle(std::string_view line) {
  Received received = receive(line);
  if (received.call) return received.call->run(std::stop_token());
  return std::move(received.line);
}

Received Server::receive(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {};
  if (!is_valid_utf8(line)) {
    if (auto id = request_id_of_tool_call(line, options_.limits)) {
      return answer(tool_reply(*id, ToolResult{true,
                                               "the request holds bytes that are not UTF-8; send "
                                               "the body and every other text as UTF-8",
                                               {},
                                               {},
                                               0,
                                               {}}));
    }
    return error_reply(nullptr, kParseError, "parse error: the line is not UTF-8 text");
  }
  auto parsed = parse_bounded_json<Json>(line, options_.limits);
  if (!parsed) {
    if (parsed.error().kind == JsonError::Kind::Syntax)
      return error_reply(nullptr, kParseError, "parse error: not JSON");
    // Well-formed perhaps, but no request of the protocol looks like it.
    return error_reply(id_before_the_excess(line, options_.limits.max_depth), kInvalidRequest,
                       "invalid request: " + parsed.error().message + "; it was not read");
  }
  const Json message = std::move(*parsed);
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
    if (message.contains("result") || message.contains("error")) return {};
    return error_reply(id, kInvalidRequest, "invalid request: no method");
  }
  if (message.value("jsonrpc", Json()) != "2.0" || !message["method"].is_string()) {
    if (!has_id) return {};
    return error_reply(id, kInvalidRequest, "invalid request: not a JSON-RPC 2.0 request");
  }
  const std::string method = message["method"].get<std::string>();
  const Json params = message.contains("params") ? message["params"] : Json::object();

  if (!has_id) {
    // Notifications get no answer, known or not; a cancellation names the
    // call to stop.
    if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId") &&
        valid_id(params["requestId"])) {
      Received received;
      received.cancel = params["requestId"];
      return received;
    }
    return {};
  }
  if (!params.is_object()) return error_reply(id, kInvalidParams, "invalid params: not an object");
  return dispatch(id, method, params);
}

Received Server::dispatch(const Json& id, const std::string& method, const Json& params) {
  if (method == "initialize") return answer(initialize(id, params));
  if (method == "ping") return answer(result_response(id, "{}"));
  if (!initialized_) {
    return error_reply(id, kInvalidRequest,
                       "not initialized: the first request must be initialize");
  }
  if (method == "tools/list") return answer(list_tools(id));
  if (method == "tools/call") return call_tool(id, params);
  return error_reply(id, kMethodNotFound, "method not found: " + method);
}

std::string Server::initialize(const Json& id, const Json& params) {
  if (initialized_) {
    return error_response(id, kInvalidRequest, "invalid request: already initialized");
  }
  if (!params.contains("protocolVersion") || !params["protocolVersion"].is_string()) {
    return error_response(id, kInvalidParams, "invalid params: protocolVersion must be a string");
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
  std::string instructions = kInstructions;
  if (const std::string note = options_.instructions_note(); !note.empty()) {
    instructions += " " + note;
  }
  result["instructions"] = instructions;
  return result_response(id, dump(result));
}

std::string Server::list_tools(const Json& id) const {
  Json list = Json::array();
  for (const Tool& tool : tools_) {
    Json entry = Json::object();
    entry["name"] = tool.name;
    entry["title"] = tool.title;
    entry["description"] = tool.description;
    entry["inputSchema"] = tool.input_schema;
    entry["outputSchema"] = tool.output_schema;
    entry["annotations"] = annotations_of(tool);
    list.push_back(std::move(entry));
  }
  return result_response(id, dump(Json{{"tools", std::move(list)}}));
}

Received Server::call_tool(const Json& id, const Json& params) {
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
  Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  if (auto problem = argument_problem(arguments, tool->input_schema)) {
    return answer(tool_reply(id, ToolResult{true, name + ": " + *problem, {}, {}, 0, {}}));
  }
  Received received;
  received.call = ToolCall{};
  received.call->id = id;
  received.call->may_wait = tool->may_wait(arguments);
  // The tool and the options live as long as the server, which outlives
  // every call it hands out.
  received.call->run = [this, &tool = *tool, id, name,
                        arguments = std::move(arguments)](std::stop_token stop) {
    ToolResult result;
    try {
      result = tool.call(arguments, options_.context, stop);
    } catch (const FatalError& e) {
      // Fatal for the command, not for the server: the next call may find
      // the home in order again.
      result = ToolResult{true, name + " failed: " + std::string(e.what()), {}, {}, 0, {}};
    }
    return tool_reply(id, std::move(result));
  };
  return received;
}

std::string Server::tool_reply(const Json& id, ToolResult result) const {
  if (result.is_error) {
    if (auto problem = options_.home_problem()) result.text += " (" + *problem + ")";
  }
  Json content = Json::array();
  content.push_back(text_content(result.text));
  for (const std::string& note : result.notes) content.push_back(text_content(note));
  // A call that failed before it knew its caller still tells of the mail.
  if (!result.caller && options_.context.caller) result.caller = options_.context.caller().id;
  if (result.caller) {
    const std::int64_t waiting =
        waiting_messages(*result.caller) - static_cast<std::int64_t>(result.messages_shown);
    if (auto notice = mail_notice(waiting)) content.push_back(text_content(*notice));
  }
  // The record is spliced in as written, so that it stays byte for byte
  // what `owl ... --json` prints.
  std::string text = R"({"content":)" + dump(content);
  if (result.structured) text += R"(,"structuredContent":)" + *result.structured;
  text += result.is_error ? R"(,"isError":true})" : R"(,"isError":false})";
  return result_response(id, text);
}

namespace {

// The output stream, written one whole line at a time by any thread.
class Output final {
 public:
  explicit Output(std::FILE* out) : out_(out) {}

  // False once a write failed (then and ever after).
  bool write_line(const std::string& line) {
    const std::lock_guard lock(mutex_);
    if (failed_) return false;
    failed_ = !(std::fwrite(line.data(), 1, line.size(), out_) == line.size() &&
                std::fputc('\n', out_) != EOF && std::fflush(out_) == 0);
    return !failed_;
  }
  bool failed() {
    const std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;
  bool failed_ = false;
};

// The tool calls running on threads of their own, by request id.
class Calls final {
 public:
  explicit Calls(Output& output) : output_(output) {}
  ~Calls() { finish(); }

  // Waits until fewer than kMaxCallsAtOnce run.
  void wait_for_room() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_.size() < kMaxCallsAtOnce; });
  }

  // The response line refusing `call`, when it cannot start now.
  std::optional<std::string> refusal(const Server& server, const ToolCall& call) {
    const std::lock_guard lock(mutex_);
    if (running_.count(request_key(call.id)) != 0) {
      return error_response(call.id, kInvalidRequest,
                            "invalid request: a request with this id is still in progress");
    }
    if (call.may_wait && waiting_ >= kMaxWaitingCalls) {
      return server.tool_error(call.id, "busy: " + std::to_string(kMaxWaitingCalls) +
                                            " calls that wait are running already; try again "
                                            "when one has ended");
    }
    return std::nullopt;
  }

  void start(ToolCall call) {
    reap();
    const std::string key = request_key(call.id);
    const std::lock_guard lock(mutex_);
    Running& running = running_[key];
    running.may_wait = call.may_wait;
    if (call.may_wait) ++waiting_;
    running.thread = std::jthread([this, key, run = std::move(call.run)](std::stop_token stop) {
      const std::string line = run(stop);
      bool write = false;
      {
        const std::lock_guard lock(mutex_);
        write = !running_.at(key).cancelled;
      }
      // A cancelled call gets no answer, as the protocol asks.
      if (write) (void)output_.write_line(line);
      const std::lock_guard lock(mutex_);
      Running& self = running_.at(key);
      if (self.may_wait) --waiting_;
      done_.push_back(std::move(self.thread));
      running_.erase(key);
      changed_.notify_all();
    });
  }

  // Asks the call of request `id` to stop, and drops its answer.
  void cancel(const Json& id) {
    const std::lock_guard lock(mutex_);
    const auto found = running_.find(request_key(id));
    if (found == running_.end()) return;  // done already, or never begun
    found->second.cancelled = true;
    found->second.thread.request_stop();
  }

  // Asks every waiting call to stop (they still answer), and waits for all.
  void finish() {
    {
      std::unique_lock lock(mutex_);
      for (auto& [key, running] : running_) running.thread.request_stop();
      changed_.wait(lock, [&] { return running_.empty(); });
    }
    reap();
  }

 private:
  struct Running {
    std::jthread thread;
    bool may_wait = false;
    bool cancelled = false;
  };

  // Joins the threads of the calls that have ended.
  void reap() {
    std::list<std::jthread> done;
    {
      const std::lock_guard lock(mutex_);
      done.swap(done_);
    }
    for (std::jthread& thread : done) thread.join();
  }

  Output& output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Running> running_;
  std::list<std::jthread> done_;
  std::size_t waiting_ = 0;
};

}  // namespace

int serve(std::FILE* in, std::FILE* out, std::FILE* err, ServerOptions options) {
  LineReader reader(in, options.max_line_bytes);
  Server server(std::move(options));
  Output output(out);
  Calls calls(output);
  const auto write = [&](const std::string& line) {
    if (output.write_line(line)) return true;
    std::fputs("owl mcp: cannot write to standard output\n", err);
    return false;
  };
  for (;;) {
    if (output.failed()) {
      calls.finish();
      return 1;
    }
    InputLine line = reader.next();
    if (line.kind == InputLine::Kind::End) break;
    if (line.kind == InputLine::Kind::Cut) {
      // The client closed its end mid-message: that one has no one to answer.
      std::fputs("owl mcp: the input ended inside a message; it was dropped\n", err);
      break;
    }
    if (line.kind == InputLine::Kind::TooLong) {
      std::fputs("owl mcp: a request line over the size bound was skipped\n", err);
      (void)write(server.too_long());
      continue;
    }
    Received received = server.receive(line.text);
    if (received.line) (void)write(*received.line);
    if (received.cancel) calls.cancel(*received.cancel);
    if (received.call) {
      if (auto refused = calls.refusal(server, *received.call)) {
        (void)write(*refused);
        continue;
      }
      calls.wait_for_room();
      calls.start(std::move(*received.call));
    }
  }
  calls.finish();
  return output.failed() ? 1 : 0;
}

}  // namespace kiv::mcp
