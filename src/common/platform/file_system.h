// File-system services beyond std::filesystem: whole-file reads and writes
// that report no exceptions, attribute queries that fold every failure into
// "absent", and a tree removal that never follows a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform {

// True when something exists at `path`, following links. Any failure to get
// the attributes counts as absence.
bool exists(const std::filesystem::path& path);

// True when `path` is a directory, following links (a link to a directory
// counts). Any failure counts as false.
bool is_directory(const std::filesystem::path& path);

// The whole content of the regular file at `path` (links followed) as bytes,
// or nothing when it cannot be opened or read, or is anything but a regular
// file (a directory, a FIFO, a device). Never waits for another process.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates the file at `path`, or truncates it, and writes `content`. Never
// creates a directory. Returns false on any failure, and when `path` names
// anything but a regular file (a FIFO or a device is not written to). Never
// waits for another process.
bool write_file(const std::filesystem::path& path, std::string_view content);

// Removes the file (or link) at `path`; never a directory. False on failure.
bool remove_file(const std::filesystem::path& path);

// Creates `path` and every missing parent. Succeeds when the directory exists
// at the end, also when a concurrent caller created it. On failure returns
// the system's message.
std::optional<std::string> create_directories(const std::filesystem::path& path);

// Removes the directory tree at `path`, depth first, without ever following a
// link: links inside are removed as links and their targets stay; when `path`
// is itself a link it is removed as the link. A `path` that exists but is
// neither a directory nor a link to one is left alone. Stops at the first
// failure; what was removed stays removed. Returns true when the tree is gone.
bool remove_tree(const std::filesystem::path& path);

}  // namespace kiv::platform
