// FileLock: an exclusive lock on one file, held across processes. The
// system releases it when its owner closes the file or the process ends,
// so a holder killed outright never leaves it taken.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "common/platform/sys_error.h"

namespace kiv::platform {

class FileLock final {
 public:
  // Opens `path` (created private to the user when missing; a link there
  // is not followed) and takes its lock, trying again every few
  // milliseconds while another holder keeps it, for at most `wait`. Fails
  // when the file cannot be opened, or with "still locked by another
  // process" once `wait` has passed.
  static Result<FileLock, SysError> take(const std::filesystem::path& path,
                                         std::chrono::milliseconds wait);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

 private:
  struct Held;
  explicit FileLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

}  // namespace kiv::platform
