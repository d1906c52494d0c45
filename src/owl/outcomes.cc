// JSON texts of the outcome records, written with nlohmann's ordered writer.
#include "owl/outcomes.h"

#include <nlohmann/json.hpp>

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

// Compact text; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json to_value(const AgentEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["pending"] = e.pending;
  j["state"] = e.state;
  j["online"] = e.online;
  j["is_live"] = e.is_live;
  return j;
}

Json to_value(const DoctorCheck& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["status"] = c.status;
  j["detail"] = c.detail;
  return j;
}

template <class T>
Json array_of(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& item : items) a.push_back(to_value(item));
  return a;
}

}  // namespace

std::string_view json_name(SendStatus status) {
  switch (status) {
    case SendStatus::Sent:
      return "sent";
    case SendStatus::Queued:
      return "queued";
    case SendStatus::NoPerch:
      return "no_perch";
    case SendStatus::EmptyMessage:
      return "empty_message";
  }
  return "sent";
}

std::string_view json_name(RingStatus status) {
  switch (status) {
    case RingStatus::SentAndReplied:
      return "sent_and_replied";
    case RingStatus::Queued:
      return "queued";
    case RingStatus::NoPerch:
      return "no_perch";
    case RingStatus::EmptyMessage:
      return "empty_message";
  }
  return "sent_and_replied";
}

std::string_view json_name(StopMode mode) { return mode == StopMode::All ? "all" : "single"; }

std::string to_json(const SendOutcome& o) {
  Json j = Json::object();
  j["target"] = o.target;
  j["status"] = json_name(o.status);
  j["queued"] = o.queued;
  return dump(j);
}

std::string to_json(const RingOutcome& o) {
  Json j = Json::object();
  j["target"] = o.target;
  j["status"] = json_name(o.status);
  j["reply"] = o.reply ? Json(*o.reply) : Json(nullptr);
  return dump(j);
}

std::string to_json(const AgentEntry& e) { return dump(to_value(e)); }

std::string to_json(const ListOutcome& o) {
  Json j = Json::object();
  j["online"] = array_of(o.online);
  j["offline"] = array_of(o.offline);
  return dump(j);
}

std::string to_json(const StopOutcome& o) {
  Json j = Json::object();
  j["stopped"] = Json::array();
  for (const auto& id : o.stopped) j["stopped"].push_back(id);
  j["mode"] = json_name(o.mode);
  return dump(j);
}

std::string to_json(const DoctorCheck& c) { return dump(to_value(c)); }

std::string to_json(const DoctorOutcome& o) {
  Json j = Json::object();
  j["checks"] = array_of(o.checks);
  j["pass_count"] = o.pass_count;
  j["warn_count"] = o.warn_count;
  j["fail_count"] = o.fail_count;
  return dump(j);
}

std::string to_json(const WhoamiOutcome& o) {
  Json j = Json::object();
  j["owl_id"] = o.owl_id;
  j["is_live"] = o.is_live;
  return dump(j);
}

}  // namespace kiv
