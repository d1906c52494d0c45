// Environment variables on Windows, read as UTF-16: a value is valid Unicode
// when it holds no unpaired surrogate.
#include "common/platform/environment.h"

#include <string>

#include "common/platform/win32.h"

namespace kiv::platform {

EnvValue read_env(const char* name) {
  EnvValue result;
  const std::wstring wide_name = win::widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (needed == 0) {
      // 0 is both "absent" and "set to the empty text"; the error tells.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return result;
      value.clear();
      break;
    }
    if (needed < value.size()) {
      value.resize(needed);
      break;
    }
    value.resize(needed);  // too small: `needed` counts the terminator
  }
  if (auto text = win::narrow(value)) {
    result.state = EnvValue::State::Present;
    result.value = std::move(*text);
  } else {
    result.state = EnvValue::State::NotUnicode;
    result.value = win::narrow_lossy(value);
  }
  return result;
}

Result<void, SysError> set_env(const char* name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return Err{system_error(ERROR_INVALID_PARAMETER, "a value cannot hold NUL")};
  }
  if (::SetEnvironmentVariableW(win::widen(name).c_str(), win::widen(value).c_str()) == 0) {
    return Err{last_system_error()};
  }
  return {};
}

Result<void, SysError> unset_env(const char* name) {
  if (::SetEnvironmentVariableW(win::widen(name).c_str(), nullptr) == 0 &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return Err{last_system_error()};
  }
  return {};
}

// Windows has only LOCALAPPDATA and USERPROFILE for the home; there is no
// further fallback.
std::optional<std::filesystem::path> user_data_dir() { return std::nullopt; }

std::string_view home_variables() { return "KIV_HOME, LOCALAPPDATA and USERPROFILE"; }

// The fixed text already says it in Windows' terms.
std::string_view no_home_reason() { return {}; }

}  // namespace kiv::platform
