// The errno translator.
#include <cerrno>

#include "common/platform/sys_error.h"

namespace kiv::platform {

SysError last_system_error(std::string_view doing) { return system_error(errno, doing); }

SysError system_error(int code, std::string_view doing) {
  std::string text(doing);
  if (!text.empty()) text += ": ";
  text += std::system_category().message(code);
  return SysError{code, std::move(text)};
}

}  // namespace kiv::platform
