// The liveness rule: whether a perch's owl counts as running, from its ready
// marker and the pids its metadata records. Reads files and asks the system
// about processes; holds nothing between calls, so any number of callers may
// run it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/owlery/owlery.h"

namespace kiv {

// Creates (or empties) ".has-messages" in the perch. Every failure (no perch
// directory, no right to write) is ignored; never creates a perch.
void touch_has_messages(const Perch& perch);
// The same for owl `id` in the command's owlery; an invalid id does nothing.
void touch_has_messages(std::string_view id);

// True when a process with this id exists and can be opened for a limited
// query (the platform's process test).
bool process_alive(std::uint32_t pid);

// How much later than a record's write a process may seem to have started
// and still be taken for its writer: the two times come from different
// clocks, written start times keep whole seconds, and file systems keep
// write times coarsely (FAT in two seconds).
inline constexpr std::chrono::seconds kClockSlack{2};

// True when the process `pid` runs and may be the one that wrote a record
// at `written`: it started no later than `written` + kClockSlack. A pid
// that a later process bears is not the writer, however alive. One whose
// start time cannot be learnt counts as the writer, as does any live pid
// when `written` is nothing: taking a live writer for gone would let a
// second owl take over its id. The test that refuses a listener an id.
bool record_writer_alive(std::uint32_t pid,
                         std::optional<std::chrono::system_clock::time_point> written);

// True when the perch's numeric pid names a live process, or else its parent
// pid does; a missing pid counts as not alive. The doctor's test of a ready
// perch, and the core of perch_is_live.
bool owner_alive(const Perch& perch);

// What a ready perch whose metadata records no numeric pid counts as.
enum class MissingPid {
  Live,          // the ready marker alone settles it (send)
  RecheckReady,  // the ready marker is looked at once more (list)
};

// The liveness rule: the perch has its ready marker, and either its numeric
// pid is alive, or else its parent pid is, or no numeric pid is recorded and
// `missing` says so.
bool perch_is_live(const Perch& perch, MissingPid missing = MissingPid::Live);

// The rule for owl `id` in the command's owlery; an invalid id is not live.
bool perch_is_live(std::string_view id);

// True when the perch's session waits idle for mail: ".idle-ready" stands
// and, when it names its waiter ("waiter PID ..."), that process runs and
// may have written it. Says nothing of liveness: callers ask that first.
bool perch_is_idle(const Perch& perch);
// The same for owl `id` in the command's owlery; an invalid id is not idle.
bool perch_is_idle(std::string_view id);

}  // namespace kiv
