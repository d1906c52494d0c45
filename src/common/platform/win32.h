// The Windows API for the *_windows.cc files of the platform layer: one place
// that includes <windows.h> (lean, without the min and max macros), owners of
// its handles, UTF-16 text conversions and the system's error messages.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The order matters: Winsock 2 before <windows.h> (which could bring the old
// Winsock), and what needs <windows.h> after it: CommandLineToArgvW and the
// reparse-point control codes, the access-list text form and the process
// snapshot.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <winioctl.h>
#include <sddl.h>
#include <tlhelp32.h>
// clang-format on

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/platform/sys_error.h"
#include "common/platform/unique_handle.h"

namespace kiv::platform::win {

// Kernel object handles for the shared owner. The API reports failure with
// either null or INVALID_HANDLE_VALUE; adopt() takes both as "nothing".
struct HandleTraits {
  using Value = HANDLE;
  static constexpr Value invalid() { return nullptr; }
  static void close(Value handle) { ::CloseHandle(handle); }
};
using OwnedHandle = UniqueHandle<HandleTraits>;

inline OwnedHandle adopt(HANDLE handle) {
  return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// UTF-8 to UTF-16; each invalid UTF-8 sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8, or nothing when `text` holds an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view text);

// UTF-16 to UTF-8 with each unpaired surrogate replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view text);

// The system's message for a GetLastError or WSAGetLastError code, as UTF-8
// text without the trailing line break.
std::string error_message(DWORD code);

// error_message(GetLastError()), read before anything else can change it.
inline std::string last_error_message() { return error_message(::GetLastError()); }

// The last Winsock error of this thread as the layer's error value.
SysError last_socket_error(std::string_view doing = {});

}  // namespace kiv::platform::win
