// Random bytes from the operating system's cryptographic source, for secrets
// such as the page's token.
#pragma once

#include <cstddef>
#include <string>

#include "common/platform/sys_error.h"

namespace kiv::platform {

// `count` bytes from the system's random source (getrandom on Linux,
// BCryptGenRandom on Windows); fails, returning nothing partial, when the
// source cannot give them.
Result<std::string, SysError> random_bytes(std::size_t count);

}  // namespace kiv::platform
