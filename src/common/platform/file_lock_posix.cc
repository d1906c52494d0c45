// FileLock on POSIX: flock on a descriptor of the lock file; closing the
// descriptor (or the process ending) releases it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "common/platform/file_lock.h"
#include "common/platform/unique_fd.h"

namespace kiv::platform {

// Locks by opening the file, checking what was opened, and repeating a non-blocking flock until it
// succeeds or the deadline passes. The descriptor then moves into Held, so the lock lives as long
// as the FileLock owning it.
struct FileLock::Held {
  UniqueFd fd;
};

FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Defaulted here rather than in the header, where Held is still incomplete and unique_ptr could
// not delete it.
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock, SysError> FileLock::take(const std::filesystem::path& path,
                                          std::chrono::milliseconds wait) {
  // O_CLOEXEC matters for the lock too: a descriptor inherited across exec would keep it taken
  // after this owner closed its own.
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) return Err{last_system_error("open " + path.string())};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{last_system_error()};
  if (!S_ISREG(st.st_mode)) return Err{refused(path.string() + " is not a regular file")};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Err{last_system_error("lock " + path.string())};
    // Checked only after a failed attempt, so a `wait` of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Err{refused(path.string() + " is still locked by another process")};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto held = std::make_unique<Held>();
  held->fd = std::move(fd);
  return FileLock(std::move(held));
}

}  // namespace kiv::platform
