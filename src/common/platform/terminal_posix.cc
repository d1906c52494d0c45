// Terminal detection on POSIX.
#include "common/platform/terminal.h"

#include <unistd.h>

namespace kiv::platform {

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace kiv::platform
