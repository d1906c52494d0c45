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

// The key by which names are ordered alike on every system: the name's UTF-8
// bytes. On POSIX the name's bytes as they are; on Windows its UTF-16
// converted (an unpaired surrogate as U+FFFD), never the UTF-16 code units,
// whose order differs from UTF-8's above U+D7FF.
std::string name_order_key(const std::filesystem::path& name);

// A path as the platform displays it to a person (UTF-8, lossy).
std::string display_path(const std::filesystem::path& path);

}  // namespace kiv::platform
