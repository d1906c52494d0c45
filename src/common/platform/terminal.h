// Whether the program's standard output is a terminal, for choices such as
// colour that only make sense for a person watching.
#pragma once

namespace kiv::platform {

// True when standard output is connected to a terminal; false for a pipe, a
// file, a closed descriptor or any failure to tell.
bool stdout_is_terminal();

// The same for standard error, where progress for a person goes.
bool stderr_is_terminal();

}  // namespace kiv::platform
