// UniqueFd: the owner of one POSIX file descriptor, for the *_posix.cc files.
#pragma once

#include "common/platform/unique_handle.h"

namespace kiv::platform {

struct FdTraits {
  using Value = int;
  static constexpr int invalid() { return -1; }
  static void close(int fd);
};

// Owns a file descriptor; -1 holds nothing.
using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace kiv::platform
