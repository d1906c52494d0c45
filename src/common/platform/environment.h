// Environment variables of the current process, read as Unicode text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/sys_error.h"
#include "common/result.h"

namespace kiv::platform {

// What one variable holds.
struct EnvValue {
  enum class State { Absent, NotUnicode, Present };
  State state = State::Absent;
  // Present: the value as UTF-8 text (possibly empty).
  // NotUnicode: the raw value for display, invalid parts replaced by U+FFFD.
  // Absent: empty.
  std::string value;

  bool present() const { return state == State::Present; }
};

// Reads the variable `name` afresh. On POSIX a value is valid Unicode when
// its bytes are valid UTF-8; on Windows when its UTF-16 holds no unpaired
// surrogate.
EnvValue read_env(const char* name);

// Sets or removes a variable of the current process (used by the owl program
// and by tests that arrange an environment).
Result<void, SysError> set_env(const char* name, std::string_view value);
Result<void, SysError> unset_env(const char* name);

// The platform's own per-user data directory, for when the Windows variables
// name no home: on POSIX $XDG_DATA_HOME when it is set and absolute, else
// $HOME joined with ".local" and "share" when HOME is set, valid and not
// empty; nothing otherwise. Reads the environment afresh on every call.
std::optional<std::filesystem::path> user_data_dir();

// The variables that may name the home on this system, in the order they
// are read, for a person told that none did ("KIV_HOME, LOCALAPPDATA, ...").
std::string_view home_variables();

// Why no home was found, in this system's own terms, and what to do: lines
// ending in a line feed, shown before the fixed text (which names the Windows
// variables); empty where that text is already this system's reason.
std::string_view no_home_reason();

}  // namespace kiv::platform
