// SysError: a failure that the operating system reported, as the platform
// layer hands it on. Every fallible platform call returns Result<T, SysError>.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace kiv::platform {

struct SysError {
  // The system's own error number (errno on POSIX, GetLastError() on
  // Windows); 0 when the layer itself refused the call (a FIFO where a
  // regular file must be, say).
  int code = 0;
  // The system's message for `code`, preceded by what was being done when
  // the caller gave that ("connect to 127.0.0.1:80: Connection refused").
  std::string text;
};

// The error the last failed system call of this thread reported, read at
// once (errno on POSIX, GetLastError() on Windows). `doing`, when not empty,
// goes before the message with ": ".
SysError last_system_error(std::string_view doing = {});

// The error for a system error number of this platform's kind.
SysError system_error(int code, std::string_view doing = {});

// A refusal of the layer itself, with no system error behind it.
inline SysError refused(std::string text) { return SysError{0, std::move(text)}; }

// The error a std::filesystem call reported.
inline SysError from_error_code(const std::error_code& ec) {
  return SysError{ec.value(), ec.message()};
}

}  // namespace kiv::platform
