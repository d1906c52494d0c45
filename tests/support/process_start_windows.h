// Starting a child process on Windows for the tests.
#pragma once

#include "common/platform/win32.h"

namespace kiv::testing {

// CreateProcessW, tried again a few times when it fails. Wine under load now
// and then refuses a start ("Internal error") that succeeds when repeated; a
// test must not fail for the emulator's sake. A start that cannot succeed
// (no such program) still fails, a second or so later; GetLastError() then
// holds the last attempt's error.
inline bool start_process(const wchar_t* path, wchar_t* command, bool inherit_handles, DWORD flags,
                          void* environment, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(path, command, nullptr, nullptr, inherit_handles ? TRUE : FALSE, flags,
                         environment, nullptr, startup, info) != 0) {
      return true;
    }
    if (attempt == kAttempts) return false;
    const DWORD error = ::GetLastError();
    ::Sleep(static_cast<DWORD>(100 * attempt));
    ::SetLastError(error);
  }
}

}  // namespace kiv::testing
