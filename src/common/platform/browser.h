// Opening an address in the user's web browser.
#pragma once

#include <string>

#include "common/platform/sys_error.h"

namespace kiv::platform {

// Asks the desktop to open `url` (POSIX: xdg-open, whose exit is not waited
// for; Windows: the shell's "open"). Fails when it cannot be asked.
Result<void, SysError> open_in_browser(const std::string& url);

}  // namespace kiv::platform
