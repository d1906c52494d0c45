// Terminal detection on POSIX.
#include "common/platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace kiv::platform {

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool stderr_is_open() { return ::fcntl(STDERR_FILENO, F_GETFD) != -1; }

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

namespace {

// Only async-signal-safe calls: write, sigaction, raise.
extern "C" void wipe_and_end(int signal_number) {
  constexpr char kWipe[] = "\r\x1b[K";
  (void)!write(STDERR_FILENO, kWipe, sizeof kWipe - 1);
  struct sigaction usual {};
  usual.sa_handler = SIG_DFL;
  sigemptyset(&usual.sa_mask);
  sigaction(signal_number, &usual, nullptr);
  raise(signal_number);
}

}  // namespace

void wipe_line_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = wipe_and_end;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction before {};
    // A signal the caller's parent chose to ignore stays ignored.
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace kiv::platform
