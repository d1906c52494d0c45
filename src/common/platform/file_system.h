// File-system services beyond std::filesystem: whole-file reads and writes
// that report no exceptions, attribute queries that fold every failure into
// "absent", a directory listing, and a tree removal that never follows a
// link. Failures come back as SysError values.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/sys_error.h"
#include "common/result.h"

namespace kiv::platform {

// True when something exists at `path`, following links. Any failure to get
// the attributes counts as absence.
bool exists(const std::filesystem::path& path);

// True when `path` is a directory, following links (a link to a directory
// counts). Any failure counts as false.
bool is_directory(const std::filesystem::path& path);

// The whole content of the regular file at `path` (links followed) as bytes.
// Fails when it cannot be opened or read, or is anything but a regular file
// (a directory, a FIFO, a device). Never waits for another process.
Result<std::string, SysError> read_file(const std::filesystem::path& path);

// Creates the file at `path`, or truncates it, and writes `content`. Never
// creates a directory. Fails on any failure of the system, and when `path`
// names anything but a regular file (a FIFO or a device is not written to).
// Never waits for another process.
Result<void, SysError> write_file(const std::filesystem::path& path, std::string_view content);

// Removes the file (or link) at `path`; never a directory.
Result<void, SysError> remove_file(const std::filesystem::path& path);

// Creates `path` and every missing parent. Succeeds when the directory exists
// at the end, also when a concurrent caller created it.
Result<void, SysError> create_directories(const std::filesystem::path& path);

// The native names (single components, "." and ".." left out) of the entries
// of the directory `dir` (links followed), in the order the system lists
// them. Fails only when the directory cannot be opened for listing; a listing
// that breaks off midway yields the names read before the break.
Result<std::vector<std::filesystem::path>, SysError> list_directory(
    const std::filesystem::path& dir);

// Removes the directory tree at `path`, depth first, without ever following a
// link: links inside are removed as links and their targets stay; when `path`
// is itself a link it is removed as the link. A `path` that exists but is
// neither a directory nor a link to one is left alone. Stops at the first
// failure; what was removed stays removed. Succeeds when the tree is gone.
Result<void, SysError> remove_tree(const std::filesystem::path& path);

}  // namespace kiv::platform
