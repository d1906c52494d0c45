// Random bytes on POSIX: getrandom, retried on interruption.
#include "common/platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace kiv::platform {

Result<std::string, SysError> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err{last_system_error("getrandom")};
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace kiv::platform
