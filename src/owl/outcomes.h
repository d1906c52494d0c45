// The outcome records of the tool's commands and their fixed JSON texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage };
enum class StopMode { Single, All };

// The JSON names: "sent", "queued", "no_perch", "empty_message";
// "sent_and_replied", ...; "single", "all".
std::string_view json_name(SendStatus status);
std::string_view json_name(RingStatus status);
std::string_view json_name(StopMode mode);

struct SendOutcome {
  std::string target;
  SendStatus status = SendStatus::Sent;
  bool queued = false;
};

struct RingOutcome {
  std::string target;
  RingStatus status = RingStatus::SentAndReplied;
  std::optional<std::string> reply;
};

struct AgentEntry {
  std::string id;
  std::uint64_t pending = 0;
  std::string state;
  bool online = false;
  bool is_live = false;
};

struct ListOutcome {
  std::vector<AgentEntry> online;
  std::vector<AgentEntry> offline;
};

struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode = StopMode::Single;
};

struct DoctorCheck {
  std::string name;
  std::string status;  // "pass", "warn" or "fail" as the doctor writes it
  std::string detail;
};

struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count = 0;
  std::uint32_t warn_count = 0;
  std::uint32_t fail_count = 0;
};

struct WhoamiOutcome {
  std::string owl_id;
  bool is_live = false;
};

// Compact JSON text of each record: every field in declaration order, no
// whitespace, absent optionals as null, enumerations by JSON name. Bytes of a
// text that are not UTF-8 are written as U+FFFD. These writers cannot fail.
std::string to_json(const SendOutcome& outcome);
std::string to_json(const RingOutcome& outcome);
std::string to_json(const AgentEntry& entry);
std::string to_json(const ListOutcome& outcome);
std::string to_json(const StopOutcome& outcome);
std::string to_json(const DoctorCheck& check);
std::string to_json(const DoctorOutcome& outcome);
std::string to_json(const WhoamiOutcome& outcome);

}  // namespace kiv
