// Terminal detection on Windows: a console shows colour codes only with
// virtual-terminal processing on, so that is turned on here, and a console
// that refuses it counts as no terminal.
#include "common/platform/terminal.h"

#include "common/platform/win32.h"

namespace kiv::platform {

bool stdout_is_terminal() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode) == 0) return false;  // a pipe or a file
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace kiv::platform
