// Text rules that several parts of the system share: UTF-8 validity and its
// lossy repair, Unicode white space at the ends of a text, and decimal
// numbers, and times as ISO 8601 UTC text. Pure functions; they touch no file and read no
// environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends the code point `point` (at most U+10FFFF) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t point);

// `text` with each maximal invalid UTF-8 subsequence replaced by U+FFFD.
// Valid text comes back unchanged.
std::string lossy_utf8(std::string_view text);

// `text` without leading and trailing Unicode White_Space characters, matched
// by their UTF-8 encodings.
std::string_view trim_white_space(std::string_view text);

// The value of `digits`: one or more characters 0-9 (leading zeros allowed;
// no sign, no blank), worth at most `max`. Nothing for any other text. A
// long run of digits cannot wrap around.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max);

// `time` as ISO 8601 UTC to the second: "2026-12-16T07:15:00Z".
std::string iso8601_utc(std::chrono::system_clock::time_point time);

// The moment that `text` names, in exactly the form iso8601_utc writes
// ("YYYY-MM-DDTHH:MM:SSZ", a real calendar day, hours below 24, minutes and
// seconds below 60). Nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parse_iso8601_utc(std::string_view text);

}  // namespace kiv
