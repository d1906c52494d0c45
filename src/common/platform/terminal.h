// Whether the program's standard output is a terminal, for choices such as
// colour that only make sense for a person watching.
#pragma once

namespace kiv::platform {

// True when standard output is connected to a terminal; false for a pipe, a
// file, a closed descriptor or any failure to tell.
bool stdout_is_terminal();

// The same for standard error, where progress for a person goes.
bool stderr_is_terminal();

// True when standard error is an open descriptor (handle) at all: a
// process started with it closed would otherwise give that number to the
// next file it opens, and write its errors there.
bool stderr_is_open();

// True when standard input is a terminal (a person would type the input).
bool stdin_is_terminal();

// From now on, an interrupt (Ctrl-C; SIGINT and SIGTERM on POSIX) first
// erases the line standard error's terminal shows (a progress line), then
// ends the program as it would have without this call.
void wipe_line_on_interrupt();

}  // namespace kiv::platform
