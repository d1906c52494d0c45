// What the commands write to their standard streams, and the text several
// commands share.
#pragma once

#include <cstdio>
#include <string_view>

namespace kiv::cli {

// The usage error's text for an id that cannot name a perch.
inline constexpr const char* kBadId =
    "not a valid owl id (empty, . or .., or holding / \\ : or NUL): ";

// Writes `text` to standard error and flushes it; nothing is left to tell
// of a failure there.
void say(std::string_view text);

// True when all of `text` went to standard output (still buffered).
bool write_out(std::string_view text);

// True when standard output took everything written so far.
bool flush_out();

// True when all of `text` went to standard output and was flushed.
bool written_out(std::string_view text);

// Writes `text` to `stream`, flushed, and returns `status`; when standard
// output cannot take it, says so on standard error and returns the failure
// status.
int put(std::FILE* stream, std::string_view text, int status);

}  // namespace kiv::cli
