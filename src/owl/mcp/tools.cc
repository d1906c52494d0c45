// The tools of the MCP server, each over one command's outcome record.
#include "owl/mcp/tools.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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
// Given to the input schema as the maximum for limit, so argument_problem refuses 1001 before
// call_inbox runs.
constexpr std::int64_t kMaxInboxLimit = 1000;
// A ring waits less by default than on the command line: a client gives up
// on a request after its own timeout (60 seconds in the common SDKs).
constexpr std::int64_t kDefaultRingSeconds = 30;
// The schema's maximum for timeout_seconds, and so the longest wait for a reply that a client can
// ask for.
constexpr std::int64_t kMaxRingSeconds = 600;

// Makes a result whose text is the whole message. The caller is left unset; a tool that knows it
// sets it afterwards, as call_stop does.
ToolResult failed(std::string text) {
  ToolResult result;
  result.is_error = true;
  result.text = std::move(text);
  return result;
}

// Puts one JSON text in both places a client may look, so the two are the same bytes. The copy
// into text comes first, because the move empties json.
ToolResult record(std::string json) {
  ToolResult result;
  result.text = json;
  result.structured = std::move(json);
  return result;
}

Json string_schema(std::string_view description) {
  return Json{{"type", "string"}, {"description", std::string(description)}};
}

// Builds the one shape of schema used here for inputs and outputs. Json turns a brace list into an
// object when every element is a pair that starts with a string, and into an array otherwise, so
// Json{"target", "body"} is a list of names while {{"type", "string"}} is an object.
Json object_schema(Json properties, Json required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  // argument_problem applies the same rule by refusing unknown names, so what a client is told and
  // what is enforced agree.
  schema["additionalProperties"] = false;
  return schema;
}

// The JSON names of an enumeration's values, as the records write them.
template <class Enum, std::size_t N>
Json names_of(const Enum (&values)[N]) {
  Json names = Json::array();
  // json_name is also what the enum in a schema is made from, so renaming a value there changes
  // the schemas with it.
  for (Enum value : values) names.push_back(std::string(json_name(value)));
  return names;
}

Json send_outcome_schema() {
  // A status added to SendStatus has to be added here as well; otherwise a result could carry a
  // value its own schema does not allow.
  constexpr SendStatus kAll[] = {SendStatus::Sent, SendStatus::Queued, SendStatus::NoPerch,
                                 SendStatus::EmptyMessage};
  return object_schema(Json{{"target", {{"type", "string"}}},
                            {"status", {{"type", "string"}, {"enum", names_of(kAll)}}},
                            {"queued", {{"type", "boolean"}}}},
                       Json{"target", "status", "queued"});
}

Json agent_entry_schema() {
  // The state is an open string here, without a list of values, so a new state needs no change to
  // this schema.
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
  // The reply may be null because a queued message has none; the key is required all the same, so
  // a client can always look at it.
  return object_schema(Json{{"target", {{"type", "string"}}},
                            {"status", {{"type", "string"}, {"enum", names_of(kAll)}}},
                            {"reply", {{"type", Json{"string", "null"}}}}},
                       Json{"target", "status", "reply"});
}

// An owl without a perch still gets this record, with is_live false; see call_whoami.
Json whoami_outcome_schema() {
  return object_schema(Json{{"owl_id", {{"type", "string"}}}, {"is_live", {{"type", "boolean"}}}},
                       Json{"owl_id", "is_live"});
}

Json list_outcome_schema() {
  // Both lists share one entry schema, so an owl looks the same whether it is online or not.
  return object_schema(Json{{"online", {{"type", "array"}, {"items", agent_entry_schema()}}},
                            {"offline", {{"type", "array"}, {"items", agent_entry_schema()}}}},
                       Json{"online", "offline"});
}

Json doctor_outcome_schema() {
  // The three status names are written out here and not taken from an enumeration through
  // names_of, so they have to be kept equal to what the doctor record writes.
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
  // The schema describes the command's record, so it names both modes, although call_stop passes a
  // single id and the server test sees "single".
  constexpr StopMode kAll[] = {StopMode::Single, StopMode::All};
  return object_schema(Json{{"stopped", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                            {"mode", {{"type", "string"}, {"enum", names_of(kAll)}}}},
                       Json{"stopped", "mode"});
}

Json inbox_schema() {
  // The key lossy is left out of the required names and may only be true, so a client tests
  // whether it is there. A null from means the sender was anonymous.
  const Json message = object_schema(Json{{"id", {{"type", "integer"}}},
                                          {"from", {{"type", Json{"string", "null"}}}},
                                          {"body", {{"type", "string"}}},
                                          {"created_at", {{"type", "integer"}}},
                                          // Only on a message stored in bytes
                                          // that are not UTF-8 (the body was
                                          // repaired to be shown).
                                          {"lossy", {{"type", "boolean"}, {"const", true}}}},
                                     Json{"id", "from", "body", "created_at"});
  return object_schema(Json{{"messages", {{"type", "array"}, {"items", message}}}},
                       Json{"messages"});
}

// The checks every body meets before it goes anywhere, as on the command
// line (the JSON text already made it UTF-8).
std::optional<std::string> body_problem(const std::string& body) {
  // Counts bytes, not characters, and a body of exactly the maximum passes.
  if (body.size() > kMaxMessageBodyBytes) {
    return "the body is " + std::to_string(body.size()) + " bytes, longer than the " +
           std::to_string(kMaxMessageBodyBytes) + " bytes a message may have";
  }
  return std::nullopt;
}

// How often a waiting inbox looks at ".has-messages" (a stat), and how often
// at most it asks the spool while the marker stands but nothing is pending.
constexpr auto kMailLook = std::chrono::milliseconds(250);
// Four times kMailLook, so when the marker stays up with nothing pending, about one look in four
// goes on to the spool.
constexpr auto kSpoolLook = std::chrono::seconds(1);

// Waits until a message is pending for `perch` (the marker raised, then the
// pending rule confirmed), `deadline` passes, or `stop` is requested.
// True when mail is pending.
bool wait_for_mail(const Perch& perch, std::chrono::steady_clock::time_point deadline,
                   std::stop_token stop) {
  // Guards no data. It is here because a condition variable can only wait on a held lock.
  std::mutex mutex;
  // The _any variant is the one whose wait_for accepts a stop token.
  std::condition_variable_any wake;
  // Empty until the spool has been asked once, so the first pass asks without waiting for
  // kSpoolLook.
  std::optional<std::chrono::steady_clock::time_point> asked;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Ordered by cost: the clock, then the marker file, then the spool. The time is kept only when
    // the spool is really asked, so a marker that appears later is followed up at the next look.
    if ((!asked || now - *asked >= kSpoolLook) && platform::exists(perch.has_messages())) {
      asked = now;
      // A count that fails is treated like none pending and the wait goes on; call_inbox reads the
      // spool afterwards and reports an error from there.
      const auto count = pending_count(perch);
      if (count && *count > 0) return true;
    }
    // Tested after the look, so mail that is already there is found even when the deadline has
    // passed or a stop was requested.
    if (now >= deadline || stop.stop_requested()) return false;
    // The predicate is constantly false, so a spurious wake-up does not end the wait; the interval
    // or the stop token does. With 100 ms left to the deadline it sleeps 100 ms and not the full
    // 250.
    std::unique_lock lock(mutex);
    // Wakes at once on a cancellation, else after one look's interval.
    wake.wait_for(lock, stop,
                  std::min<std::chrono::steady_clock::duration>(kMailLook, deadline - now),
                  [] { return false; });
  }
}

// Expects an array that argument_problem has passed, which means integers that fit in 64 signed
// bits.
std::vector<std::int64_t> integers_of(const Json& array) {
  std::vector<std::int64_t> values;
  for (const Json& value : array) values.push_back(value.get<std::int64_t>());
  return values;
}

ToolResult no_caller(std::string_view what, const Caller& caller) {
  return failed(std::string(what) + " needs the caller's owl id: " + caller.reason);
}

// Reads target and body with at, which throws on a missing key, so the arguments must have been
// checked against the input schema first.
ToolResult call_send(const Json& arguments, const ToolContext& context, std::stop_token) {
  const std::string target = arguments.at("target").get<std::string>();
  const std::string body = arguments.at("body").get<std::string>();
  if (auto problem = body_problem(body)) return failed(*problem);
  // Without an identity the message goes anonymously, as `owl send` without
  // --from does: it is delivered, but no reply can find its way back.
  const Caller caller = context.caller();
  auto result = send_result(target, caller.id.value_or(""), body);
  // Only a send that could not be carried out is an error here. An unknown target or an empty
  // message comes back as a record with its status.
  if (!result) return failed(result.error());
  ToolResult done = record(to_json(*result));
  done.caller = caller.id;
  return done;
}

// Works in a fixed order: find the perch, mark what ack names, wait, read, and then hand out ids
// for a later ack. Marking is thus always about an earlier answer, never about the one being made.
ToolResult call_inbox(const Json& arguments, const ToolContext& context, std::stop_token stop) {
  const Caller caller = context.caller();
  if (!caller.id) return no_caller("inbox", caller);
  const std::string& owl = *caller.id;
  const bool take = arguments.value("take", false);
  // The default has to match the one named in the tool's description. The schema keeps a given
  // value between 1 and 1000.
  const std::int64_t limit = arguments.value("limit", kDefaultInboxLimit);
  const std::int64_t wait_seconds = arguments.value("wait_seconds", std::int64_t{0});
  // Found without creating anything: an inbox that is not there is not made.
  const auto owlery = existing_owlery();
  const auto perch = owlery ? Perch::named(*owlery, owl) : std::nullopt;
  // Checked first: opening the spool would create the perch.
  if (!perch || !platform::is_directory(perch->dir())) return failed("no perch named " + owl);

  std::vector<std::string> notes;
  // Done before reading, so that the messages acknowledged here do not come back in this same
  // answer.
  if (arguments.contains("ack")) {
    const std::vector<std::int64_t> acked = integers_of(arguments.at("ack"));
    // Keeps only ids that were handed to this owl and takes them out of the handouts, so an id the
    // client made up never reaches the spool.
    const std::vector<std::int64_t> claimed = context.handouts->claim(owl, acked);
    // With nothing claimed the spool is left alone, and the note below reports 0 messages.
    if (!claimed.empty()) {
      auto taken = take_messages(*perch, claimed, kWayMcp);
      if (!taken) {
        // Given back, so that a later ack can mark them.
        context.handouts->give(owl, claimed);
        return failed("cannot mark the messages of " + owl + " read: " + taken.error().text());
      }
    }
    std::string note = std::to_string(claimed.size()) + " message" +
                       (claimed.size() == 1 ? "" : "s") + " acknowledged and marked read";
    // With ack 7, 8, 9 and only 7 and 8 handed out, the note says 2 messages acknowledged and 1 id
    // not given out. An id repeated in ack is claimed once, so its second mention is counted here
    // too.
    if (claimed.size() < acked.size()) {
      note += "; " + std::to_string(acked.size() - claimed.size()) +
              " id(s) in ack were not given out by inbox with take here, and were left as they "
              "were";
    }
    notes.push_back(note + ".");
  }

  // What the wait returns is ignored, since the spool is read next either way. When the time runs
  // out the answer is an empty list and not an error.
  if (wait_seconds > 0) {
    (void)wait_for_mail(
        *perch, std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds), stop);
  }
  auto messages = pending_messages(*perch);
  if (!messages) return failed("cannot read the spool of " + owl + ": " + messages.error().text());
  // Drops messages from the end of the list, so those at the front are shown and the rest stay
  // pending for a later call.
  if (static_cast<std::int64_t>(messages->size()) > limit)
    messages->resize(static_cast<std::size_t>(limit));
  // Joined as text, because each message is already finished JSON. No messages gives
  // {"messages":[]}, which the output schema accepts.
  std::string json = R"({"messages":[)";
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    if (i > 0) json += ",";
    json += inbox_message_json((*messages)[i]);
    ids.push_back((*messages)[i].id);
  }
  json += "]}";
  ToolResult result = record(std::move(json));
  result.caller = owl;
  // Lets the notice about waiting mail leave out what this answer already shows: with 2 pending
  // and a limit of 1 it speaks of 1 message.
  result.messages_shown = messages->size();
  // Skipped when nothing was returned; the note would otherwise ask for an ack with an empty list.
  if (take && !ids.empty()) {
    // Nothing is marked yet: an answer in the pipe is no receipt. The ids
    // come back in a later call's ack once the client has read them.
    context.handouts->give(owl, ids);
    // Spells the ids out in the note, so that the client can copy them into ack without collecting
    // them from the record.
    std::string list;
    for (const std::int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    notes.push_back("To mark these messages read, call inbox with \"ack\": [" + list +
                    "] (with take to read on at once); until then they stay pending and come "
                    "again.");
  }
  // Set last, after both the ack and the take had their chance to add one; the report on the ack
  // comes first.
  result.notes = std::move(notes);
  return result;
}

ToolResult call_whoami(const Json&, const ToolContext& context, std::stop_token) {
  const Caller caller = context.caller();
  // The missing identity is the one way this tool fails by itself. Without an owlery or a perch it
  // still answers, with is_live false.
  if (!caller.id) return failed("whoami: there is no caller's owl id: " + caller.reason);
  const auto owlery = existing_owlery();
  const auto perch = owlery ? Perch::named(*owlery, *caller.id) : std::nullopt;
  ToolResult result = record(to_json(WhoamiOutcome{*caller.id, perch && perch_is_live(*perch)}));
  result.caller = caller.id;
  return result;
}

// Refuses a call without an identity before it looks at the body, where call_send goes on
// anonymously: here the reply needs an owl to come back to.
ToolResult call_ring(const Json& arguments, const ToolContext& context, std::stop_token stop) {
  const Caller caller = context.caller();
  if (!caller.id) {
    return failed("ring needs the caller's owl id, for the reply to find its way back: " +
                  caller.reason);
  }
  const std::string target = arguments.at("target").get<std::string>();
  const std::string body = arguments.at("body").get<std::string>();
  if (auto problem = body_problem(body)) return failed(*problem);
  // Checked by the schema to lie between 1 and 600. The default must stay equal to the 30 the
  // tool's description names.
  const std::int64_t timeout = arguments.value("timeout_seconds", kDefaultRingSeconds);
  // The stop token is passed on because this call can wait for as long as the timeout.
  auto result = ring_result(target, *caller.id, body, std::chrono::seconds(timeout), stop);
  // A reply that does not come within the timeout ends up here as an error, while a queued message
  // is a record with a null reply.
  if (!result) return failed(result.error());
  ToolResult done = record(to_json(*result));
  done.caller = caller.id;
  return done;
}

ToolResult call_list(const Json& arguments, const ToolContext& context, std::stop_token) {
  ToolResult result =
      record(to_json(list_result(arguments.value("online_only", false), false, false)));
  // Listing needs no identity, so a caller without an id is simply passed on as none.
  result.caller = context.caller().id;
  return result;
}

ToolResult call_doctor(const Json&, const ToolContext& context, std::stop_token) {
  ToolResult result = record(to_json(doctor_result(false)));
  // As for the list, the identity is optional: the check is about the home and not about one owl.
  result.caller = context.caller().id;
  return result;
}

ToolResult call_stop(const Json& arguments, const ToolContext& context, std::stop_token) {
  const std::string id = arguments.at("id").get<std::string>();
  // One id goes in, so the front entry is the only one looked at below.
  const std::vector<StoppedOwl> stopped = stop_each({id});
  ToolResult result;
  // The test for empty comes first, since front on an empty vector is undefined.
  if (stopped.empty() || !stopped.front().had_perch) {
    // As on the command line: nothing was there, so the call failed.
    result = failed("no perch named " + id + "; nothing stopped");
  } else {
    result = record(to_json(stopped.front().outcome));
  }
  // Set after both branches, so a failed stop names its caller as well, unlike the early returns
  // of the other tools.
  result.caller = context.caller().id;
  return result;
}

// Names a value's type in JSON Schema's words, for comparison with a property's type. Integers are
// tested before numbers because they are numbers too; 5 gives "integer" and 5.0 gives "number".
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

// Checks arguments against an input schema and returns the first problem as text, or nothing. It
// knows only the keywords used by the tools here: properties, required, type, maxItems, minimum
// and maximum. Any other keyword put into a schema is told to clients but not enforced until it is
// handled here.
std::optional<std::string> argument_problem(const Json& arguments, const Json& schema) {
  if (!arguments.is_object()) return "the arguments must be a JSON object";
  const Json& properties = schema.at("properties");
  // Missing names are looked for before unknown ones, so {"target":"bob","x":1} given to send is
  // told about the missing body and not about x.
  for (const auto& name : schema.at("required")) {
    if (!arguments.contains(name.get<std::string>())) {
      return "the argument \"" + name.get<std::string>() + "\" is missing";
    }
  }
  for (const auto& [name, value] : arguments.items()) {
    if (!properties.contains(name)) return "there is no argument \"" + name + "\"";
    const Json& property = properties.at(name);
    // Expects a single type name. A list of types, as the output schemas use for a value that may
    // be null, would make get throw.
    const std::string want = property.at("type").get<std::string>();
    const std::string_view have = type_name(value);
    // The match is exact: 5.0 is refused where an integer is wanted, and null does not count as
    // leaving an optional argument out.
    if (have != want) {
      return "the argument \"" + name + "\" must be " + (want == "integer" ? "an " : "a ") + want +
             ", not " + (have == "integer" || have == "array" || have == "object" ? "an " : "a ") +
             std::string(have);
    }
    if (want == "array") {
      // The size is tested before the loop, so an overlong array is refused without a look at its
      // items.
      if (property.contains("maxItems") &&
          value.size() > property.at("maxItems").get<std::size_t>()) {
        return "the argument \"" + name + "\" may hold at most " + dump(property.at("maxItems")) +
               " items";
      }
      for (const Json& item : value) {
        // The one kind of array the tools take: integers (message ids).
        if (!item.is_number_integer() ||
            (item.is_number_unsigned() && item.get<std::uint64_t>() > INT64_MAX)) {
          return "the argument \"" + name + "\" must hold integers only";
        }
      }
    }
    if (want == "integer") {
      // Unsigned values beyond int64 are out of every bound we set.
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
        return "the argument \"" + name + "\" is out of range";
      }
      // Fits by now. An unsigned 9223372036854775808 was refused above; converted here it would
      // turn negative and be reported as below the minimum.
      const std::int64_t n = value.get<std::int64_t>();
      // Both bounds are inclusive: for limit, 1 and 1000 pass while 0 and 1001 are refused.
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
  // Negative counts are covered too, so a count from which shown messages were subtracted can be
  // passed in as it is.
  if (count <= 0) return std::nullopt;
  if (count == 1) return std::string("1 message waiting; call inbox to read it");
  return std::to_string(count) + " messages waiting; call inbox to read them";
}

// Gives the number of pending messages for a notice. Whatever goes wrong in finding it counts as
// 0, so trouble with the spool costs the notice and not the answer it belongs to.
std::int64_t waiting_messages(std::string_view identity) {
  try {
    const auto owlery = existing_owlery();
    if (!owlery) return 0;
    const auto perch = Perch::named(*owlery, identity);
    // Checked first: opening the spool would create the perch.
    if (!perch || !platform::is_directory(perch->dir())) return 0;
    const auto count = pending_count(*perch);
    return count ? *count : 0;
  } catch (const FatalError&) {
    return 0;
  }
}

// Remembers which ids were shown to an owl by a take, so that claim can tell a receipt from a
// guess. The lock covers the whole change, as claim edits the same map.
void Handouts::give(const std::string& owl, const std::vector<std::int64_t>& ids) {
  const std::lock_guard lock(mutex_);
  // Creates the owl's set on its first take; an id given twice is held once.
  std::set<std::int64_t>& given = given_[owl];
  // The set is ordered by id, so the trimming that follows drops the smallest ids first once there
  // are more than kMaxHandouts. A dropped id is then treated as never given out, and its message
  // can be taken again.
  given.insert(ids.begin(), ids.end());
  while (given.size() > kMaxHandouts) given.erase(given.begin());
}

// Takes the acknowledged ids out of the owl's set and returns those that were in it, in the order
// of acked. The caller must give them back if it then fails to mark the messages.
std::vector<std::int64_t> Handouts::claim(const std::string& owl,
                                          const std::vector<std::int64_t>& acked) {
  const std::lock_guard lock(mutex_);
  std::vector<std::int64_t> claimed;
  // Uses find and not operator[], so that an ack from an owl that took nothing leaves no empty set
  // behind.
  const auto found = given_.find(owl);
  if (found == given_.end()) return claimed;
  for (const std::int64_t id : acked) {
    // erase returns how many it removed, so for 5, 5 the first is claimed and the second is not.
    if (found->second.erase(id) > 0) claimed.push_back(id);
  }
  return claimed;
}

// Builds the table of tools: each entry joins the texts and schemas a client sees with the
// function that does the work. The descriptions state defaults and limits in words, so a changed
// constant needs its text changed too.
std::vector<Tool> make_tools(bool allow_stop) {
  std::vector<Tool> tools;
  // Returns a pointer to the new entry so that may_wait can be set on it. The next push_back may
  // move the entries, so the pointer must be used in the same statement, as ring and inbox do.
  const auto add = [&](std::string name, std::string title, std::string description,
                       Json input_schema, Json output_schema, ToolAnnotations annotations,
                       decltype(Tool::call) call) {
    Tool tool;
    tool.name = std::move(name);
    tool.title = std::move(title);
    tool.description = std::move(description);
    tool.input_schema = std::move(input_schema);
    tool.output_schema = std::move(output_schema);
    tool.annotations = annotations;
    tool.call = std::move(call);
    tools.push_back(std::move(tool));
    return &tools.back();
  };
  add("send", "Send a message to an owl",
      "Send a message to another owl (an agent session on this machine), as you. The message is "
      "delivered at once when that owl is live, else queued in its spool until it reads its "
      "inbox. The result's status says which: sent, queued, no_perch (no owl has that id; call "
      "list to see the ids) or empty_message (the body was only white space). The body is plain "
      "UTF-8 text of at most 16 MiB; no quoting is needed.",
      object_schema(
          Json{{"target", string_schema("The id of the owl to send to, as list shows it")},
               {"body", string_schema("The message text")}},
          Json{"target", "body"}),
      send_outcome_schema(), ToolAnnotations{}, call_send);
  // May wait whatever its arguments are: whether the target is live, and a reply is awaited, is
  // known only once the message is on its way.
  add("ring", "Send a message and wait for the reply",
      "Send a message to another owl, as you, and wait for its reply: when that owl is live the "
      "result holds the first message it sends back to you (status sent_and_replied, the "
      "reply's text in reply); when it is not live the message is queued and nothing is awaited "
      "(status queued, reply null). No reply within timeout_seconds is an error; the message "
      "itself was delivered.",
      object_schema(Json{{"target", string_schema("The id of the owl to ring, as list shows it")},
                         {"body", string_schema("The message text")},
                         {"timeout_seconds",
                          {{"type", "integer"},
                           {"minimum", 1},
                           {"maximum", kMaxRingSeconds},
                           {"description", "How long to wait for the reply (default 30)"}}}},
                    Json{"target", "body"}),
      ring_outcome_schema(), ToolAnnotations{}, call_ring)
      ->may_wait = [](const Json&) { return true; };
  // Not marked read-only, because an ack changes the spool. The number of ids in ack is capped at
  // kMaxHandouts, since no owl has more than that outstanding.
  add("inbox", "Read your inbox",
      "Read the messages waiting for you, oldest first: each with its id, the sender's owl id "
      "(null when anonymous), the body and the time it was queued (seconds since the Unix "
      "epoch). Reading changes nothing. With take set, the messages returned are yours to "
      "acknowledge: pass their ids as ack in your next inbox call (ack alone, or with take to "
      "read on) and they are marked read; until then they stay pending and are returned again. "
      "With wait_seconds, the call waits until a message is pending or the time is up. Reply to "
      "a message by calling send with its sender as target.",
      object_schema(
          Json{{"take",
                {{"type", "boolean"},
                 {"description",
                  "Take the returned messages: they are marked read once acknowledged with ack "
                  "(default false)"}}},
               {"ack",
                {{"type", "array"},
                 {"items", {{"type", "integer"}}},
                 {"maxItems", Handouts::kMaxHandouts},
                 {"description",
                  "The ids of messages an earlier inbox call with take returned, which you have "
                  "read: they are marked read first"}}},
               {"limit",
                {{"type", "integer"},
                 {"minimum", 1},
                 {"maximum", kMaxInboxLimit},
                 {"description", "The most messages to return (default 50)"}}},
               {"wait_seconds",
                {{"type", "integer"},
                 {"minimum", 0},
                 {"maximum", kMaxInboxWaitSeconds},
                 {"description",
                  "Wait up to this long for a message when none is pending (default 0: answer "
                  "at once)"}}}},
          Json::array()),
      inbox_schema(), ToolAnnotations{}, call_inbox)
      ->may_wait = [](const Json& arguments) {
    // Only a call that asks to wait counts as a waiting one. The default of 0 must be the same as
    // in call_inbox.
    return arguments.value("wait_seconds", std::int64_t{0}) > 0;
  };
  // Read-only and idempotent: listing changes no owl, and asking again does nothing more than
  // asking once.
  add("list", "List the owls",
      "List the owls of this machine: the online ones (ready, their process running), then the "
      "offline ones, each with its id, state, number of pending messages, and whether its state "
      "is live. Use the ids as targets for send.",
      object_schema(Json{{"online_only",
                          {{"type", "boolean"},
                           {"description", "Only the owls that are online (default false)"}}}},
                    Json::array()),
      list_outcome_schema(), ToolAnnotations{.read_only = true, .idempotent = true}, call_list);
  // An empty property list means that no argument is accepted; {"x":1} is refused as unknown.
  add("whoami", "Your own owl id",
      "Your own owl id, the one other owls send to, and whether your state is live.",
      object_schema(Json::object(), Json::array()), whoami_outcome_schema(),
      ToolAnnotations{.read_only = true, .idempotent = true}, call_whoami);
  // Takes no arguments, so there is no way to ask for repairs through this tool.
  add("doctor", "Check the owls' home",
      "Check the health of the owls' home directory: its layout, stale perches, the registry, "
      "wrapper pid files and spool sizes. Repairs nothing; each check says pass, warn or fail "
      "with a detail.",
      object_schema(Json::object(), Json::array()), doctor_outcome_schema(),
      ToolAnnotations{.read_only = true, .idempotent = true}, call_doctor);
  // Without the option the tool is left out of the table altogether, so clients do not see it
  // listed, and a call to it is answered as an unknown tool.
  if (allow_stop) {
    // The one tool marked destructive, which lets a client ask its user before it ends another
    // owl's session.
    add("stop", "Stop an owl",
        "Stop the owl with this id: end its process, forget its session and clean its perch. "
        "This ends another agent's session; call it only when asked to.",
        object_schema(Json{{"id", string_schema("The id of the owl to stop")}}, Json{"id"}),
        stop_outcome_schema(), ToolAnnotations{.destructive = true}, call_stop);
  }
  return tools;
}

}  // namespace kiv::mcp
