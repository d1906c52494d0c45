// Ctrl-C, Ctrl-Break and the console being closed turned into a stop request
// on Windows: a console control handler sets a flag and an event that the
// waiting loop watches.
#include "common/platform/stop_signals.h"

#include <atomic>

#include "common/platform/win32.h"

namespace kiv::platform {
namespace {

// Shared with the handler, which runs on a thread of its own. The events are
// made once and never closed, so a handler still running after release()
// never touches a closed handle.
std::atomic<bool> g_requested{false};
std::atomic<bool> g_installed{false};
HANDLE g_wake = nullptr;      // set on a request; manual reset
HANDLE g_released = nullptr;  // set once the owner has cleaned up

// How long the console-close handler waits for the owner's cleanup; the
// system ends the process a little after that anyway.
constexpr DWORD kCloseWaitMs = 4000;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_requested = true;
      ::SetEvent(g_wake);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends as soon as this returns: wait for the cleanup.
      g_requested = true;
      ::SetEvent(g_wake);
      ::WaitForSingleObject(g_released, kCloseWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

Result<StopSignals, SysError> StopSignals::install() {
  constexpr const char* kDoing = "watch for stop signals";
  if (g_installed) return Err{refused("stop signals are already being watched")};
  if (g_wake == nullptr) g_wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_released == nullptr) g_released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_wake == nullptr || g_released == nullptr) return Err{last_system_error(kDoing)};
  g_requested = false;
  ::ResetEvent(g_wake);
  ::ResetEvent(g_released);
  if (::SetConsoleCtrlHandler(on_console_event, TRUE) == 0) return Err{last_system_error(kDoing)};
  g_installed = true;
  return StopSignals(reinterpret_cast<std::intptr_t>(g_wake));
}

void StopSignals::release() {
  if (wake_ == kInvalid) return;
  // Removing the handler puts back the handlers installed before it.
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  // A console-close handler waiting for the cleanup may now return.
  ::SetEvent(g_released);
  wake_ = kInvalid;
  g_installed = false;
}

bool StopSignals::requested() const { return g_requested; }

}  // namespace kiv::platform
