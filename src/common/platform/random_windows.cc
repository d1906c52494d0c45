// Random bytes on Windows: the system-preferred generator of CNG.
#include "common/platform/random.h"

#include "common/platform/win32.h"

#include <bcrypt.h>

namespace kiv::platform {

Result<std::string, SysError> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  const NTSTATUS status =
      BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return Err{refused("BCryptGenRandom failed")};
  return bytes;
}

}  // namespace kiv::platform
