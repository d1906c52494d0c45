// The MCP server's protocol edges as tables of request lines and the lines
// that answer them, and its tool results against the records of the
// commands.
#include "owl/mcp/server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/spool/spool.h"
#include "owl/list.h"
#include "owl/mcp/server_test_requests.h"
#include "owl/outcomes.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv::mcp {
namespace {

using testing::HomeTest;

ServerOptions options_as(std::optional<std::string> identity) {
  ServerOptions options;
  options.context.caller = [identity] {
    return Caller{identity, identity ? "" : "no identity in this test"};
  };
  options.version = "9.9.9";
  return options;
}

// A server past initialize, as a client has it after the handshake.
Server initialized_server(std::optional<std::string> identity = std::nullopt) {
  Server server(options_as(std::move(identity)));
  EXPECT_TRUE(server.handle(kInitialize).has_value());
  EXPECT_FALSE(server.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  return server;
}

struct LineCase;
void PrintTo(const LineCase& c, std::ostream* out);

struct LineCase {
  const char* name;
  bool initialized;
  std::string request;
  std::optional<std::string> response;  // nothing: no answer at all
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ProtocolLines : public HomeTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ProtocolLines, AnswerAsTheProtocolSays) {
  const LineCase& c = GetParam();
  Server server = c.initialized ? initialized_server() : Server(options_as(std::nullopt));
  const auto reply = server.handle(c.request);
  if (!c.response) {
    EXPECT_FALSE(reply.has_value()) << *reply;
    return;
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, *c.response);
}

const std::string kNotUtf8Body =
    "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":"
    "{\"name\":\"send\",\"arguments\":{\"target\":\"bob\",\"body\":\"a\xff"
    "b\"}}}";

INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolLines,
    ::testing::Values(
        LineCase{
            "MalformedJson", true, R"({"jsonrpc":"2.0","id":1,)",
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: not JSON"}})"},
        LineCase{
            "Batch", true, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: batches are not part of this protocol revision"}})"},
        LineCase{
            "NotAnObject", true, "42",
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: not an object"}})"},
        LineCase{"MissingIdIsANotificationAndGetsNoAnswer", true,
                 R"({"jsonrpc":"2.0","method":"tools/list"})", std::nullopt},
        LineCase{"UnknownNotification", true,
                 R"({"jsonrpc":"2.0","method":"notifications/whatever"})", std::nullopt},
        LineCase{"CancelledNotification", true,
                 R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
                 std::nullopt},
        LineCase{"ClientResponse", true, R"({"jsonrpc":"2.0","id":5,"result":{}})", std::nullopt},
        LineCase{"EmptyLine", true, "", std::nullopt},
        LineCase{
            "UnknownMethod", true, R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: resources/list"}})"},
        LineCase{"StringIdEchoed", true, R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})",
                 R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
        LineCase{
            "NullId", true, R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: the id must be a string or an integer"}})"},
        LineCase{
            "FractionalId", true, R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: the id must be a string or an integer"}})"},
        LineCase{
            "WrongJsonRpcVersion", true, R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request: not a JSON-RPC 2.0 request"}})"},
        LineCase{
            "ParamsNotAnObject", true,
            R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":[1]})",
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params: not an object"}})"},
        LineCase{
            "RequestBeforeInitialize", false, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"not initialized: the first request must be initialize"}})"},
        LineCase{"PingBeforeInitialize", false, R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                 R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        LineCase{
            "InitializeTwice", true, kInitialize,
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32600,"message":"invalid request: already initialized"}})"},
        LineCase{
            "InitializeWithoutVersion", false,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}})",
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: protocolVersion must be a string"}})"},
        LineCase{
            "UnknownTool", true,
            R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"fly","arguments":{}}})",
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool: fly"}})"},
        LineCase{
            "StopWithoutAllowStop", true,
            R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"stop","arguments":{"id":"bob"}}})",
            R"x({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool: stop (the server was started without --allow-stop)"}})x"},
        LineCase{
            "ToolCallWithoutName", true,
            R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})",
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid params: name must be a string"}})"},
        LineCase{
            "BadArgumentsAreAToolError", true,
            R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"send","arguments":{"target":"bob"}}})",
            R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"send: the argument \"body\" is missing"}],"isError":true}})"},
        LineCase{
            "ArgumentsNotAnObject", true,
            R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"list","arguments":"all"}})",
            R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"list: the arguments must be a JSON object"}],"isError":true}})"},
        LineCase{
            "NoIdentity", true,
            R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"inbox","arguments":{}}})",
            R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"inbox needs the caller's owl id: no identity in this test"}],"isError":true}})"},
        LineCase{
            "BodyNotUtf8IsAToolError", true, kNotUtf8Body,
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"the request holds bytes that are not UTF-8; send the body and every other text as UTF-8"}],"isError":true}})"},
        LineCase{
            "NotUtf8OutsideAToolCall", true,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xc3ng\"}",
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: the line is not UTF-8 text"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase;
void PrintTo(const VersionCase& c, std::ostream* out);

struct VersionCase {
  const char* name;
  std::string asked;
  std::string answered;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class VersionNegotiation : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionNegotiation, AnswersTheAskedRevisionOrTheNewest) {
  Server server(options_as(std::nullopt));
  const auto reply = server.handle(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
      GetParam().asked + R"(","capabilities":{}}})");
  ASSERT_TRUE(reply);
  const Json result = Json::parse(*reply).at("result");
  EXPECT_EQ(result.at("protocolVersion"), GetParam().answered);
  EXPECT_EQ(result.at("capabilities").dump(), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(result.at("serverInfo").at("version"), "9.9.9");
  EXPECT_TRUE(server.initialized());
}

INSTANTIATE_TEST_SUITE_P(Table, VersionNegotiation,
                         ::testing::Values(VersionCase{"Current", "2025-11-25", "2025-11-25"},
                                           VersionCase{"Previous", "2025-06-18", "2025-06-18"},
                                           VersionCase{"Older", "2024-11-05", "2025-11-25"},
                                           VersionCase{"Unknown", "2099-01-01", "2025-11-25"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Serving a whole input: how the stream's framing ends up.
struct StreamCase;
void PrintTo(const StreamCase& c, std::ostream* out);

struct StreamCase {
  const char* name;
  std::string input;
  std::vector<std::string> output;  // the lines written
  int status = 0;
  bool output_unwritable = false;
  std::optional<JsonLimits> limits = std::nullopt;  // the parse limits, when not the usual
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class Streams : public HomeTest, public ::testing::WithParamInterface<StreamCase> {};

// A file of its own under `dir`, open for writing and reading.
std::unique_ptr<std::FILE, int (*)(std::FILE*)> temp_file(const std::filesystem::path& dir,
                                                          const char* name) {
  return {std::fopen((dir / name).string().c_str(), "w+b"), &std::fclose};
}

std::vector<std::string> lines_of(std::FILE* file) {
  std::rewind(file);
  std::vector<std::string> lines;
  std::string line;
  for (int c; (c = std::getc(file)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (!line.empty()) lines.push_back(line + "<no line feed>");
  return lines;
}

TEST_P(Streams, ServeTheWholeInput) {
  const StreamCase& c = GetParam();
  auto in = temp_file(home_.root(), "in");
  auto out = temp_file(home_.root(), "out");
  auto err = temp_file(home_.root(), "err");
  ASSERT_TRUE(in && out && err);
  std::fwrite(c.input.data(), 1, c.input.size(), in.get());
  std::rewind(in.get());
  ServerOptions options = options_as(std::nullopt);
  options.max_line_bytes = 64;
  if (c.limits) options.limits = *c.limits;
  // A stream opened for reading refuses every write, as a closed pipe does.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> unwritable{nullptr, &std::fclose};
  if (c.output_unwritable) {
    const auto path = home_.root() / "closed";
    testing::write_text(path, "");
    unwritable.reset(std::fopen(path.string().c_str(), "rb"));
    ASSERT_TRUE(unwritable);
  }
  const int status = serve(in.get(), c.output_unwritable ? unwritable.get() : out.get(), err.get(),
                           std::move(options));
  EXPECT_EQ(status, c.status);
  if (!c.output_unwritable) {
    EXPECT_EQ(lines_of(out.get()), c.output);
  }
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
const std::string kTooLong =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"request line longer than 64 bytes; it was not read"}})";

// kPing spread to exactly `bytes` bytes with blanks before its last brace.
std::string ping_of_length(std::size_t bytes) {
  return kPing.substr(0, kPing.size() - 1) + std::string(bytes - kPing.size(), ' ') + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Streams,
    ::testing::Values(
        StreamCase{"EmptyInput", "", {}}, StreamCase{"OneRequest", kPing + "\n", {kPong}},
        StreamCase{"CrLfLines", kPing + "\r\n" + kPing + "\r\n", {kPong, kPong}},
        StreamCase{"HugeLineThenAPing",
                   "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"x\":\"" +
                       std::string(1000, 'x') + "\"}\n" + kPing + "\n",
                   {kTooLong, kPong}},
        StreamCase{"HugeLineCutByTheEnd", kPing + "\n" + std::string(1000, 'x'), {kPong, kTooLong}},
        StreamCase{
            "LineAtTheBound",
            "[" + std::string(62, ' ') + "]\n",
            {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: batches are not part of this protocol revision"}})"}},
        StreamCase{"PingAtTheBoundIsRead", ping_of_length(64) + "\n", {kPong}},
        StreamCase{"PingOneByteOverTheBoundIsSkipped",
                   ping_of_length(65) + "\n" + kPing + "\n",
                   {kTooLong, kPong}},
        StreamCase{
            "NestedTooDeepThenAPing",
            std::string(60, '[') + "\n" + kPing + "\n",
            {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: nested deeper than 8 levels at line 1, column 9; it was not read"}})",
             kPong},
            0,
            false,
            JsonLimits{8, 100}},
        StreamCase{
            "NestedTooDeepAfterItsIdIsAnsweredUnderIt",
            R"({"id":7,"x":)" + std::string(20, '[') + "\n",
            {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request: nested deeper than 8 levels at line 1, column 20; it was not read"}})"},
            0,
            false,
            JsonLimits{8, 100}},
        StreamCase{"InputClosedMidRequest",
                   kPing + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"pi)",
                   {kPong}},
        StreamCase{"OutputClosed", kPing + "\n", {}, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The raw structuredContent text of a tools/call response line.
std::string structured_of(const std::string& line) {
  const std::string open = R"("structuredContent":)";
  const auto start = line.find(open);
  const auto end = line.rfind(R"(,"isError":)");
  if (start == std::string::npos || end == std::string::npos) return "<none in " + line + ">";
  return line.substr(start + open.size(), end - start - open.size());
}

std::string call(Server& server, const std::string& tool, const std::string& arguments) {
  const auto reply =
      server.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                    R"(","arguments":)" + arguments + "}}");
  EXPECT_TRUE(reply);
  return reply ? *reply : "";
}

class ToolRecords : public HomeTest {};

TEST_F(ToolRecords, StructuredContentIsTheRecordByteForByte) {
  testing::PerchBuilder(home_.owlery(), "bob");
  Server server = initialized_server("alice");
  const std::string listed = call(server, "list", "{}");
  EXPECT_EQ(structured_of(listed), to_json(list_result(false, false, false)));
  EXPECT_EQ(Json::parse(listed)["result"]["content"][0]["text"],
            to_json(list_result(false, false, false)));
  EXPECT_EQ(structured_of(call(server, "send", R"({"target":"nobody","body":"hi"})")),
            to_json(SendOutcome{"nobody", SendStatus::NoPerch, false}));
  EXPECT_EQ(structured_of(call(server, "send", R"({"target":"bob","body":"hi"})")),
            to_json(SendOutcome{"bob", SendStatus::Queued, true}));
}

TEST_F(ToolRecords, MailIsAnnouncedInEveryResult) {
  const Perch alice = testing::perch_at(home_.make_perch("alice"));
  Server server = initialized_server("alice");
  const auto notices = [&](const std::string& tool, const std::string& arguments) {
    Json content = Json::parse(call(server, tool, arguments))["result"]["content"];
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < content.size(); ++i) texts.push_back(content[i]["text"]);
    return texts;
  };
  EXPECT_EQ(notices("list", "{}"), std::vector<std::string>{});
  ASSERT_TRUE(enqueue_message(alice, "bob", "one"));
  EXPECT_EQ(notices("list", "{}"),
            std::vector<std::string>{"1 message waiting; call inbox to read it"});
  ASSERT_TRUE(enqueue_message(alice, "bob", "two"));
  EXPECT_EQ(notices("send", R"({"target":"bob","body":"x"})"),
            std::vector<std::string>{"2 messages waiting; call inbox to read them"});
  // A failed call tells of the mail too.
  EXPECT_EQ(notices("send", R"({"target":"bob"})"),
            std::vector<std::string>{"2 messages waiting; call inbox to read them"});
  // The inbox counts only the messages it did not show.
  EXPECT_EQ(notices("inbox", R"({"limit":1})"),
            std::vector<std::string>{"1 message waiting; call inbox to read it"});
  EXPECT_EQ(notices("inbox", "{}"), std::vector<std::string>{});
}

// The ids the structured content of an inbox answer holds.
std::vector<std::int64_t> ids_in(const std::string& line) {
  std::vector<std::int64_t> ids;
  const Json response = Json::parse(line);
  for (const Json& message : response["result"]["structuredContent"]["messages"]) {
    ids.push_back(message["id"].get<std::int64_t>());
  }
  return ids;
}

std::string ack_of(const std::vector<std::int64_t>& ids, const std::string& more = "") {
  std::string list;
  for (const std::int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  return R"({"ack":[)" + list + "]" + more + "}";
}

TEST_F(ToolRecords, TakeMarksNothingUntilTheClientAcknowledges) {
  const Perch alice = testing::perch_at(home_.make_perch("alice"));
  ASSERT_TRUE(enqueue_message(alice, "bob", "one"));
  ASSERT_TRUE(enqueue_message(alice, "bob", "two"));
  ASSERT_TRUE(enqueue_message(alice, "bob", "three"));
  Server server = initialized_server("alice");
  const std::string taken = call(server, "inbox", R"({"take":true,"limit":2})");
  const std::vector<std::int64_t> ids = ids_in(taken);
  ASSERT_EQ(ids.size(), 2u) << taken;
  // The answer is made (and would be written), yet nothing is marked: a
  // client that dies before reading it finds all three again.
  EXPECT_EQ(pending_count(alice).value(), 3);
  EXPECT_EQ(ids_in(call(server, "inbox", R"({"take":true})")).size(), 3u);
  // An id no take gave out is no receipt.
  const std::string wrong = call(server, "inbox", ack_of({ids[0] + 100}));
  EXPECT_NE(wrong.find("were not given out"), std::string::npos) << wrong;
  EXPECT_EQ(pending_count(alice).value(), 3);
  // The ack marks exactly those two; the third stays for the next call.
  const std::string acked = call(server, "inbox", ack_of(ids, R"(,"take":true)"));
  EXPECT_NE(acked.find("2 messages acknowledged"), std::string::npos) << acked;
  EXPECT_EQ(pending_count(alice).value(), 1);
  EXPECT_EQ(ids_in(acked).size(), 1u);
  // Acknowledged once is acknowledged: the same ids again mark nothing more.
  EXPECT_NE(call(server, "inbox", ack_of(ids)).find("0 messages acknowledged"), std::string::npos);
  // Reading without take gives out nothing to acknowledge.
  const std::vector<std::int64_t> looked = ids_in(call(server, "inbox", "{}"));
  ASSERT_EQ(looked.size(), 1u);
  EXPECT_EQ(pending_count(alice).value(), 1);
}

TEST_F(ToolRecords, InboxOfAnOwlWithoutPerchFailsAndCreatesNothing) {
  // An owlery with another owl in it: only the caller's perch is missing.
  testing::PerchBuilder(home_.owlery(), "alice");
  Server server = initialized_server("ghost");
  for (const char* arguments : {"{}", R"({"take":true})", R"({"ack":[1]})"}) {
    const Json result = Json::parse(call(server, "inbox", arguments))["result"];
    EXPECT_TRUE(result["isError"].get<bool>()) << arguments;
    EXPECT_EQ(result["content"][0]["text"], "no perch named ghost") << arguments;
    EXPECT_FALSE(std::filesystem::exists(home_.owlery() / "ghost")) << arguments;
  }
}

TEST_F(ToolRecords, EveryToolErrorSaysWhyTheHomeIsNotInOrder) {
  ServerOptions options = options_as("ghost");
  options.home_problem = [] { return std::optional<std::string>("no home here"); };
  Server server(std::move(options));
  ASSERT_TRUE(server.handle(kInitialize));
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
           {"inbox", "{}"}, {"send", R"({"target":"bob"})"}, {"whoami", R"({"x":1})"}}) {
    const Json result = Json::parse(call(server, tool, arguments))["result"];
    ASSERT_TRUE(result["isError"].get<bool>()) << tool;
    EXPECT_TRUE(result["content"][0]["text"].get<std::string>().ends_with(" (no home here)"))
        << result.dump();
  }
  // A call that went well says nothing of it.
  const Json listed = Json::parse(call(server, "list", "{}"))["result"];
  EXPECT_FALSE(listed["isError"].get<bool>());
  EXPECT_EQ(listed["content"].size(), 1u) << listed.dump();
}

TEST_F(ToolRecords, StopOfAnIdWithoutPerchIsAnError) {
  testing::PerchBuilder(home_.owlery(), "bob");
  ServerOptions options = options_as("alice");
  options.allow_stop = true;
  Server server(std::move(options));
  ASSERT_TRUE(server.handle(kInitialize));
  const Json missing = Json::parse(call(server, "stop", R"({"id":"nobody"})"))["result"];
  EXPECT_TRUE(missing["isError"].get<bool>()) << missing.dump();
  const Json stopped = Json::parse(call(server, "stop", R"({"id":"bob"})"))["result"];
  EXPECT_FALSE(stopped["isError"].get<bool>()) << stopped.dump();
  EXPECT_EQ(stopped["structuredContent"].dump(), R"({"stopped":["bob"],"mode":"single"})");
}

}  // namespace
}  // namespace kiv::mcp
