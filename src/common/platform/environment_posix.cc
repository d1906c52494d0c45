// Environment variables on POSIX: the bytes of a value are valid Unicode when
// they are valid UTF-8.
#include "common/platform/environment.h"

#include <stdlib.h>

#include <cerrno>

#include <string>

#include "common/platform/file_names.h"
#include "common/text/text.h"

namespace kiv::platform {

EnvValue read_env(const char* name) {
  EnvValue result;
  const char* raw = ::getenv(name);
  if (raw == nullptr) return result;
  std::string_view bytes(raw);
  if (is_valid_utf8(bytes)) {
    result.state = EnvValue::State::Present;
    result.value.assign(bytes);
  } else {
    result.state = EnvValue::State::NotUnicode;
    result.value = lossy_utf8(bytes);
  }
  return result;
}

Result<void, SysError> set_env(const char* name, std::string_view value) {
  // setenv needs a terminated copy; a value holding NUL cannot be set.
  if (value.find('\0') != std::string_view::npos) return Err{system_error(EINVAL)};
  if (::setenv(name, std::string(value).c_str(), 1) != 0) return Err{last_system_error()};
  return {};
}

Result<void, SysError> unset_env(const char* name) {
  if (::unsetenv(name) != 0) return Err{last_system_error()};
  return {};
}

std::optional<std::filesystem::path> user_data_dir() {
  // The XDG base-directory rule: a relative $XDG_DATA_HOME is to be ignored.
  EnvValue xdg = read_env("XDG_DATA_HOME");
  if (xdg.present() && !xdg.value.empty() && xdg.value.front() == '/') {
    return path_from_utf8(xdg.value);
  }
  EnvValue home = read_env("HOME");
  if (home.present() && !home.value.empty()) {
    return path_from_utf8(home.value) / ".local" / "share";
  }
  return std::nullopt;
}

std::string_view home_variables() {
  return "KIV_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME and HOME";
}

std::string_view no_home_reason() {
  return "No home for the owls' files: HOME is not set (nor KIV_HOME, nor XDG_DATA_HOME\n"
         "  as an absolute path).\n"
         "  Set HOME, or set KIV_HOME to the directory that should hold the owls' files.\n";
}

}  // namespace kiv::platform
