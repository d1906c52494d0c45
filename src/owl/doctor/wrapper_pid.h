// The number a wrapper pid file holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::doctor {

// The pid held by a wrapper pid file's text (already known to be UTF-8):
// Unicode white space at both ends is dropped, then an optional "+" and one
// or more digits 0-9 must remain, worth at most 4294967295. Nothing for any
// other text (empty, a sign alone, a minus sign, other characters, a larger
// value).
std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text);

}  // namespace kiv::doctor
