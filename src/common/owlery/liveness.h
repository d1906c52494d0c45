// Perch marker files and the process-liveness rules built on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kiv {

// Marker file names inside a perch.
inline constexpr const char* kReadyMarker = "ready";
inline constexpr const char* kIdleReadyMarker = ".idle-ready";
inline constexpr const char* kHasMessagesMarker = ".has-messages";
inline constexpr const char* kPoisonMarker = "poison";

// Creates (or empties) ".has-messages" in the perch of `id`. Every failure (no
// perch, an invalid id, no right to write) is ignored; never creates a perch.
void touch_has_messages(std::string_view id);

// The same for a perch directory already known by path.
void touch_has_messages_in(const std::filesystem::path& perch);

// True when a process with this id exists and can be opened for a limited
// query (the platform's process test).
bool process_alive(std::uint32_t pid);

// True when the perch's numeric pid names a live process, or else its parent
// pid does. A missing pid counts as not alive.
bool owner_alive(const std::filesystem::path& perch);

// The send and list commands' rule: the perch of `id` has its ready marker,
// and either no numeric pid is recorded, or the pid is alive, or the parent
// pid is. An invalid id is not live.
bool perch_is_live(std::string_view id);

// The same rule for a perch directory known by path (from a listing).
bool perch_dir_is_live(const std::filesystem::path& perch);

}  // namespace kiv
