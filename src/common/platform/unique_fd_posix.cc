// The close of a file descriptor, on POSIX.
#include <unistd.h>

#include "common/platform/unique_fd.h"

namespace kiv::platform {

void FdTraits::close(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  ::close(fd);
}

}  // namespace kiv::platform
