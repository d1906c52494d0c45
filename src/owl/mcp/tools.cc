// The tools of the MCP server, each over one command's outcome record.
#include "owl/mcp/tools.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "common/fatal.h"
#include "common/owlery/liveness.h"
#include "common/owlery/owlery.h"
#include "common/platform/file_system.h"
#include "common/spool/consumer.h"
#include "common/spool/spool.h"
#include "owl/doctor/doctor.h"
#include "owl/inbox.h"
#include "owl/list.h"
#include "owl/outcomes.h"
#include "owl/ring.h"
#include "owl/send.h"
#include "owl/stop.h"

namespace kiv::mcp {
namespace {

// The most messages one inbox call returns when no limit is given; a model's
// context is the scarce thing, and the rest stay pending for the next call.
constexpr std::int64_t kDefaultInboxLimit = 50;
constexpr std::int64_t kMaxInboxLimit = 1000;
// A ring waits less by default than on the command line: a client gives up
// on a request after its own timeout (60 seconds in the common SDKs).
constexpr std::int64_t kDefaultRingSeconds = 30;
constexpr std::int64_t kMaxRingSeconds = 600;

ToolResult failed(std::string text) {
  ToolResult result;
  result.is_error = true;
  result.text = std::move(text);
  return result;
}

ToolResult record(std::string json) {
  ToolResult result;
  result.text = json;
  result.structured = std::move(json);
  return result;
}

Json string_schema(std::string_view description) {
  return Json{{"type", "string"}, {"description", std::string(description)}};
}

Json object_schema(Json properties, Json required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

// The JSON names of an enumeration's values, as the records write them.
template <class Enum, std::size_t N>
Json names_of(const Enum (&values)[N]) {
  Json names = Json::array();
  for (Enum value : values) names.push_back(std::string(json_name(value)));
  return names;
}

Json send_outcome_schema() {
  constexpr SendStatus kAll[] = {SendStatus::Sent, SendStatus::Queued, SendStatus::NoPerch,
                                 SendStatus::EmptyMessage};
  return object_schema(Json{{"target", {{"type", "string"}}},
                            {"status", {{"type", "string"}, {"enum", names_of(kAll)}}},
                            {"queued", {{"type", "boolean"}}}},
                       Json{"target", "status", "queued"});
}

Json agent_entry_schema() {
  return object_schema(Json{{"id", {{"type", "string"}}},
                            {"pending", {{"type", "integer"}, {"minimum", 0}}},
                            {"state", {{"type", "string"}}},
                            {"online", {{"type", "boolean"}}},
                            {"is_live", {{"type", "boolean"}}}},
                       Json{"id", "pending", "state", "online", "is_live"});
}

Json ring_outcome_schema() {
  constexpr RingStatus kAll[] = {RingStatus::SentAndReplied, RingStatus::Queued,
                                 RingStatus::NoPerch, RingStatus::EmptyMessage};
  return object_schema(Json{{"target", {{"type", "string"}}},
                            {"status", {{"type", "string"}, {"enum", names_of(kAll)}}},
                            {"reply", {{"type", Json{"string", "null"}}}}},
                       Json{"target", "status", "reply"});
}

Json whoami_outcome_schema() {
  return object_schema(Json{{"owl_id", {{"type", "string"}}}, {"is_live", {{"type", "boolean"}}}},
                       Json{"owl_id", "is_live"});
}

Json list_outcome_schema() {
  return object_schema(Json{{"online", {{"type", "array"}, {"items", agent_entry_schema()}}},
                            {"offline", {{"type", "array"}, {"items", agent_entry_schema()}}}},
                       Json{"online", "offline"});
}

Json doctor_outcome_schema() {
  const Json check =
      object_schema(Json{{"name", {{"type", "string"}}},
                         {"status", {{"type", "string"}, {"enum", {"pass", "warn", "fail"}}}},
                         {"detail", {{"type", "string"}}}},
                    Json{"name", "status", "detail"});
  const Json count = {{"type", "integer"}, {"minimum", 0}};
  return object_schema(Json{{"checks", {{"type", "array"}, {"items", check}}},
                            {"pass_count", count},
                            {"warn_count", count},
                            {"fail_count", count}},
                       Json{"checks", "pass_count", "warn_count", "fail_count"});
}

Json stop_outcome_schema() {
  constexpr StopMode kAll[] = {StopMode::Single, StopMode::All};
  return object_schema(Json{{"stopped", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                            {"mode", {{"type", "string"}, {"enum", names_of(kAll)}}}},
                       Json{"stopped", "mode"});
}

Json inbox_schema() {
  const Json message = object_schema(Json{{"id", {{"type", "integer"}}},
                                          {"from", {{"type", Json{"string", "null"}}}},
                                          {"body", {{"type", "string"}}},
                                          {"created_at", {{"type", "integer"}}}},
                                     Json{"id", "from", "body", "created_at"});
  return object_schema(Json{{"messages", {{"type", "array"}, {"items", message}}}},
                       Json{"messages"});
}

// The checks every body meets before it goes anywhere, as on the command
// line (the JSON text already made it UTF-8).
std::optional<std::string> body_problem(const std::string& body) {
  if (body.size() > kMaxMessageBodyBytes) {
    return "the body is " + std::to_string(body.size()) + " bytes, longer than the " +
           std::to_string(kMaxMessageBodyBytes) + " bytes a message may have";
  }
  return std::nullopt;
}

ToolResult call_send(const Json& arguments, const ToolContext& context) {
  const std::string target = arguments.at("target").get<std::string>();
  const std::string body = arguments.at("body").get<std::string>();
  if (auto problem = body_problem(body)) return failed(*problem);
  // Without an identity the message goes anonymously, as `owl send` without
  // --from does: it is delivered, but no reply can find its way back.
  auto result = send_result(target, context.identity.value_or(""), body);
  if (!result) return failed(result.error());
  return record(to_json(*result));
}

ToolResult call_inbox(const Json& arguments, const ToolContext& context) {
  if (!context.identity)
    return failed("inbox needs the caller's owl id: " + context.no_identity_reason);
  const bool take = arguments.value("take", false);
  const std::int64_t limit = arguments.value("limit", kDefaultInboxLimit);
  const auto perch = Perch::named(Owlery::resolve(), *context.identity);
  // Checked first: opening the spool would create the perch.
  if (!perch || !platform::is_directory(perch->dir())) {
    return failed("no perch named " + *context.identity);
  }
  auto messages = pending_messages(*perch);
  if (!messages) {
    return failed("cannot read the spool of " + *context.identity + ": " + messages.error().text());
  }
  if (static_cast<std::int64_t>(messages->size()) > limit)
    messages->resize(static_cast<std::size_t>(limit));
  std::string json = R"({"messages":[)";
  for (std::size_t i = 0; i < messages->size(); ++i) {
    if (i > 0) json += ",";
    json += inbox_message_json((*messages)[i]);
  }
  json += "]}";
  ToolResult result = record(std::move(json));
  result.messages_shown = messages->size();
  if (take && !messages->empty()) {
    std::vector<std::int64_t> ids;
    for (const SpoolMessage& message : *messages) ids.push_back(message.id);
    // Taken only once the response is out: a client that never got it finds
    // the messages again.
    result.after_written = [perch = *perch, identity = *context.identity,
                            ids = std::move(ids)]() -> std::optional<std::string> {
      auto taken = take_messages(perch, ids, kWayMcp);
      if (!taken) {
        return "cannot mark the messages of " + identity + " read: " + taken.error().text();
      }
      return std::nullopt;
    };
  }
  return result;
}

ToolResult call_whoami(const Json&, const ToolContext& context) {
  if (!context.identity)
    return failed("whoami: there is no caller's owl id: " + context.no_identity_reason);
  const auto perch = Perch::named(Owlery::resolve(), *context.identity);
  if (!perch) return failed("not a valid owl id: " + *context.identity);
  return record(to_json(WhoamiOutcome{*context.identity, perch_is_live(*perch)}));
}

ToolResult call_ring(const Json& arguments, const ToolContext& context) {
  if (!context.identity)
    return failed("ring needs the caller's owl id, for the reply to find its way back: " +
                  context.no_identity_reason);
  const std::string target = arguments.at("target").get<std::string>();
  const std::string body = arguments.at("body").get<std::string>();
  if (auto problem = body_problem(body)) return failed(*problem);
  const std::int64_t timeout = arguments.value("timeout_seconds", kDefaultRingSeconds);
  auto result = ring_result(target, *context.identity, body, std::chrono::seconds(timeout));
  if (!result) return failed(result.error());
  return record(to_json(*result));
}

ToolResult call_list(const Json& arguments, const ToolContext&) {
  return record(to_json(list_result(arguments.value("online_only", false), false, false)));
}

ToolResult call_doctor(const Json&, const ToolContext&) {
  return record(to_json(doctor_result(false)));
}

ToolResult call_stop(const Json& arguments, const ToolContext&) {
  const std::string id = arguments.at("id").get<std::string>();
  auto result = stop_result(std::string_view(id), false);
  if (!result) return failed(result.error());
  return record(to_json(*result));
}

std::string_view type_name(const Json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  if (value.is_null()) return "null";
  if (value.is_array()) return "array";
  return "object";
}

}  // namespace

std::optional<std::string> argument_problem(const Json& arguments, const Json& schema) {
  if (!arguments.is_object()) return "the arguments must be a JSON object";
  const Json& properties = schema.at("properties");
  for (const auto& name : schema.at("required")) {
    if (!arguments.contains(name.get<std::string>())) {
      return "the argument \"" + name.get<std::string>() + "\" is missing";
    }
  }
  for (const auto& [name, value] : arguments.items()) {
    if (!properties.contains(name)) return "there is no argument \"" + name + "\"";
    const Json& property = properties.at(name);
    const std::string want = property.at("type").get<std::string>();
    const std::string_view have = type_name(value);
    if (have != want) {
      return "the argument \"" + name + "\" must be " + (want == "integer" ? "an " : "a ") + want +
             ", not " + (have == "integer" || have == "array" || have == "object" ? "an " : "a ") +
             std::string(have);
    }
    if (want == "integer") {
      // Unsigned values beyond int64 are out of every bound we set.
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
        return "the argument \"" + name + "\" is out of range";
      }
      const std::int64_t n = value.get<std::int64_t>();
      if (property.contains("minimum") && n < property.at("minimum").get<std::int64_t>()) {
        return "the argument \"" + name + "\" must be at least " + dump(property.at("minimum"));
      }
      if (property.contains("maximum") && n > property.at("maximum").get<std::int64_t>()) {
        return "the argument \"" + name + "\" must be at most " + dump(property.at("maximum"));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> mail_notice(std::int64_t count) {
  if (count <= 0) return std::nullopt;
  if (count == 1) return std::string("1 message waiting; call inbox to read it");
  return std::to_string(count) + " messages waiting; call inbox to read them";
}

std::int64_t waiting_messages(std::string_view identity) {
  try {
    const auto perch = Perch::named(Owlery::resolve(), identity);
    // Checked first: opening the spool would create the perch.
    if (!perch || !platform::is_directory(perch->dir())) return 0;
    const auto count = pending_count(*perch);
    return count ? *count : 0;
  } catch (const FatalError&) {
    return 0;
  }
}

std::vector<Tool> make_tools(bool allow_stop) {
  std::vector<Tool> tools;
  tools.push_back(Tool{
      "send", "Send a message to an owl",
      "Send a message to another owl (an agent session on this machine), as you. The message is "
      "delivered at once when that owl is live, else queued in its spool until it reads its inbox. "
      "The result's status says which: sent, queued, no_perch (no owl has that id; call list to "
      "see "
      "the ids) or empty_message (the body was only white space). The body is plain UTF-8 text of "
      "at most 16 MiB; no quoting is needed.",
      object_schema(
          Json{{"target", string_schema("The id of the owl to send to, as list shows it")},
               {"body", string_schema("The message text")}},
          Json{"target", "body"}),
      send_outcome_schema(), call_send});
  tools.push_back(Tool{
      "ring", "Send a message and wait for the reply",
      "Send a message to another owl, as you, and wait for its reply: when that owl is live the "
      "result holds the first message it sends back to you (status sent_and_replied, the reply's "
      "text in reply); when it is not live the message is queued and nothing is awaited (status "
      "queued, reply null). No reply within timeout_seconds is an error; the message itself was "
      "delivered.",
      object_schema(Json{{"target", string_schema("The id of the owl to ring, as list shows it")},
                         {"body", string_schema("The message text")},
                         {"timeout_seconds",
                          {{"type", "integer"},
                           {"minimum", 1},
                           {"maximum", kMaxRingSeconds},
                           {"description", "How long to wait for the reply (default 30)"}}}},
                    Json{"target", "body"}),
      ring_outcome_schema(), call_ring});
  tools.push_back(Tool{
      "inbox", "Read your inbox",
      "Read the messages waiting for you, oldest first: each with its id, the sender's owl id "
      "(null "
      "when anonymous), the body and the time it was queued (seconds since the Unix epoch). With "
      "take set, the messages returned are marked read and will not be returned again; without it "
      "nothing changes. Reply to a message by calling send with its sender as target.",
      object_schema(Json{{"take",
                          {{"type", "boolean"},
                           {"description", "Mark the returned messages read (default false)"}}},
                         {"limit",
                          {{"type", "integer"},
                           {"minimum", 1},
                           {"maximum", kMaxInboxLimit},
                           {"description", "The most messages to return (default 50)"}}}},
                    Json::array()),
      inbox_schema(), call_inbox});
  tools.push_back(Tool{
      "list", "List the owls",
      "List the owls of this machine: the online ones (ready, their process running), then the "
      "offline ones, each with its id, state, number of pending messages, and whether its state is "
      "live. Use the ids as targets for send.",
      object_schema(Json{{"online_only",
                          {{"type", "boolean"},
                           {"description", "Only the owls that are online (default false)"}}}},
                    Json::array()),
      list_outcome_schema(), call_list});
  tools.push_back(
      Tool{"whoami", "Your own owl id",
           "Your own owl id, the one other owls send to, and whether your state is live.",
           object_schema(Json::object(), Json::array()), whoami_outcome_schema(), call_whoami});
  tools.push_back(Tool{
      "doctor", "Check the owls' home",
      "Check the health of the owls' home directory: its layout, stale perches, the registry, "
      "wrapper pid files and spool sizes. Repairs nothing; each check says pass, warn or fail with "
      "a detail.",
      object_schema(Json::object(), Json::array()), doctor_outcome_schema(), call_doctor});
  if (allow_stop) {
    tools.push_back(Tool{
        "stop", "Stop an owl",
        "Stop the owl with this id: end its process, forget its session and clean its perch. This "
        "ends another agent's session; call it only when asked to.",
        object_schema(Json{{"id", string_schema("The id of the owl to stop")}}, Json{"id"}),
        stop_outcome_schema(), call_stop});
  }
  return tools;
}

}  // namespace kiv::mcp
