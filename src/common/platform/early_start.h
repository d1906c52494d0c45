// A program's front that may answer before the program's static
// constructors run, where the system allows it: a process start as cheap as
// a C program's for the commands run thousands of times a day.
#pragma once

namespace kiv::platform {

// Defined by the program that calls run_early_front(): answers the command
// line when it can and returns the exit status, or returns -1 to leave the
// run to main. It may run before any static constructor, so it uses nothing
// that static construction sets up (C++ streams, locales, globals with
// constructors); what it writes goes through C stdio, flushed before exit.
int early_front(int argc, char** argv);

// Runs early_front() once for the program: on ELF systems from the
// executable's preinit array, before the static constructors (an answer
// ends the process there); elsewhere here, with main's `argc` and `argv`
// (UTF-8). Returns the front's status, or -1 when the run is main's.
int run_early_front(int argc, char** argv);

}  // namespace kiv::platform
