// The doctor's small text rules: reading a wrapper pid file's number, writing
// a spool's size in KB, and telling whether a removed file is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::doctor {

// The pid held by a wrapper pid file's text (already known to be UTF-8):
// Unicode white space at both ends is dropped, then an optional "+" and one
// or more digits 0-9 must remain, worth at most 4294967295. Nothing for any
// other text (empty, a sign alone, a minus sign, other characters, a larger
// value).
std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text);

// `total` bytes divided by 1024, rounded to the nearest whole number with an
// exact half going to the even neighbour, written with no decimal places
// ("0" for 512, "2" for 1536, "586" for 600000).
std::string kilobytes_text(std::int64_t total);

// True when nothing at all is left at `path` (not even a dangling link) after
// a repair tried to remove it; a path whose state cannot be learnt is not
// taken as gone.
bool is_gone(const std::filesystem::path& path);

}  // namespace kiv::doctor
