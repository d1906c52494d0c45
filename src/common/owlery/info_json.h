// The perch metadata file "info.json": its record, and the readers that turn
// every failure into "no metadata".
//
// The readers read the file whole on each call and hold nothing; a file that
// its owl rewrites meanwhile reads as the old record, the new one, or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/owlery/owlery.h"

namespace kiv {

// The owl's state; in the file the lower-case name, compared exactly.
enum class OwlState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "listener", "capsule", "live", "psyche", "spine", "touch", "working".
std::string_view state_name(OwlState state);

// The "pid" field: a number from 0 to 4294967295 (index 0), or the text of
// any JSON string (index 1), never parsed.
using PidValue = std::variant<std::uint32_t, std::string>;

// One "info.json" record, fields in the file's declared order.
struct InfoJson {
  std::string owl_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  OwlState state = OwlState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;

  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// Parses the text of an "info.json" by the file's acceptance rules; nothing
// when any rule fails (the reason is dropped). A value under a key outside
// the record is only checked against the JSON grammar, at any nesting depth:
// never converted, so no number is out of range and no escape is refused
// there. In the record's text fields an escaped surrogate must be half of a
// pair, since half a pair has no UTF-8 form.
std::optional<InfoJson> parse_info_json(std::string_view text);

// The largest "info.json" read, in bytes: far beyond any real record (a few
// hundred bytes). A larger file is unreadable, as a broken one is, so that a
// huge file costs neither the time nor the memory of reading it.
inline constexpr std::size_t kMaxInfoJsonBytes = 64 * 1024;

// Reads the perch's "info.json" whole and parses it; nothing when the file is
// missing, unreadable, not UTF-8 or not acceptable.
std::optional<InfoJson> read_info_json(const Perch& perch);

// The numeric "pid" of the perch's record; nothing without a record or when
// the pid is text.
std::optional<std::uint32_t> read_pid(const Perch& perch);

// The "parent_pid" of the perch's record; nothing without a record or value.
std::optional<std::uint32_t> read_parent_pid(const Perch& perch);

// Removes the drafts of "info.json" that a writer killed mid-write left in
// the perch (the writer's pid is no longer alive); a draft whose writer still
// runs is its own. Only plain files directly in the perch are removed, and
// nothing when the perch is a link. Failures are ignored.
void remove_abandoned_info_drafts(const Perch& perch);

}  // namespace kiv
