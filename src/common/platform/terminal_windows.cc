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

bool stderr_is_open() {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

bool stdin_is_terminal() {
  const HANDLE stream = ::GetStdHandle(STD_INPUT_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(stream, &mode) != 0;
}

namespace {

// Runs on a thread of its own; returning FALSE lets the next handler (the
// system's, which ends the process) act as usual.
BOOL WINAPI wipe_and_pass_on(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    constexpr char kWipe[] = "\r\x1b[K";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), kWipe, sizeof kWipe - 1, &written, nullptr);
  }
  return FALSE;
}

}  // namespace

void wipe_line_on_interrupt() { ::SetConsoleCtrlHandler(wipe_and_pass_on, TRUE); }

}  // namespace kiv::platform
