// Terminal detection on Windows: a console shows colour codes only with
// virtual-terminal processing on, so that is turned on here, and a console
// that refuses it counts as no terminal.
#include "common/platform/terminal.h"

#include "common/platform/win32.h"

namespace kiv::platform {

namespace {

// A console with virtual-terminal processing on (turned on here when the
// console allows it), since what goes to a terminal may carry control codes.
bool is_terminal(DWORD which) {
  const HANDLE stream = ::GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(stream, &mode) == 0) return false;  // a pipe or a file
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(stream, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

bool stdout_is_terminal() { return is_terminal(STD_OUTPUT_HANDLE); }

bool stderr_is_terminal() { return is_terminal(STD_ERROR_HANDLE); }

}  // namespace kiv::platform
