// File names and paths as text: conversions between the platform's native
// names and UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::platform {

// A native file name (one component, or a whole path) as UTF-8 text: every
// part that has no UTF-8 form becomes U+FFFD; valid names come out unchanged.
std::string lossy_name(const std::filesystem::path& name);

// The path whose native form spells the UTF-8 `text` (one component or a
// whole path). On POSIX the bytes are taken as they are.
std::filesystem::path path_from_utf8(std::string_view text);

// A path as the platform displays it to a person (UTF-8, lossy).
std::string display_path(const std::filesystem::path& path);

}  // namespace kiv::platform
