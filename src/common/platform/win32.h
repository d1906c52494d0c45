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
// Winsock 2 must come before <windows.h>, which would bring the old one.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After <windows.h>, which it needs: CommandLineToArgvW.
#include <shellapi.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::platform::win {

// Owns a kernel object handle and closes it when destroyed. Both null and
// INVALID_HANDLE_VALUE hold nothing (the API uses either for failure).
class UniqueHandle final {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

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

}  // namespace kiv::platform::win
