// What this system's file names and environment can hold, and links made
// with its own calls: for tests whose cases exist only where the system
// allows them.
#pragma once

#include <filesystem>
#include <string>

namespace kiv::testing {

// True where file names and environment values are byte strings (POSIX), so
// names and values that are not UTF-8 can be made; false on Windows, where
// both are UTF-16.
bool text_is_bytes();

// How the system spells the name `name` once a file is made under it:
// Windows drops trailing dots and blanks ("e." is made as "e").
std::string name_as_made(const std::string& name);

// Sets `name` to a value that is not Unicode: bytes that are not UTF-8 on
// POSIX, an unpaired surrogate on Windows, each after `prefix`. Returns the
// value's lossy text, as the environment service reports it.
std::string set_env_not_unicode(const char* name, const std::string& prefix);

// Makes `link` a link to the directory `target`: a symbolic link on POSIX, a
// junction on Windows. False when this system cannot make one (Wine cannot),
// so that the caller skips.
bool make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Makes `link` a symbolic link to the file `target`, which need not exist.
// False when this system cannot make one.
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace kiv::testing
