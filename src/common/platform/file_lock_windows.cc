// FileLock on Windows: LockFileEx on the first byte of the lock file;
// closing the handle (or the process ending) releases it.
#include <thread>

#include "common/platform/file_lock.h"
#include "common/platform/win32.h"

namespace kiv::platform {

// Takes an exclusive lock between processes and returns it as a movable object. take opens or
// creates the file, refuses what is not a regular one, then retries the lock until `wait` runs
// out. The Held is built only once the lock is won; until then a local OwnedHandle holds the file
// on every failing path.
struct FileLock::Held {
  win::OwnedHandle file;
};

FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock, SysError> FileLock::take(const std::filesystem::path& path,
                                          std::chrono::milliseconds wait) {
  win::OwnedHandle file = win::adopt(
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Err{last_system_error("open " + path.string())};
  BY_HANDLE_FILE_INFORMATION info{};
  // FILE_FLAG_OPEN_REPARSE_POINT opened a link itself, not its target, so these attributes are the
  // link's own and it is refused.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(file.get(), &info) == 0 ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return Err{refused(path.string() + " is not a regular file")};
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &at) != 0) {
      break;
    }
    const DWORD error = ::GetLastError();
    // These two codes mean the byte is held elsewhere; another error will not pass by waiting.
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return Err{system_error(static_cast<int>(error), "lock " + path.string())};
    }
    // Checked after an attempt, so a `wait` of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Err{refused(path.string() + " is still locked by another process")};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto held = std::make_unique<Held>();
  held->file = std::move(file);
  return FileLock(std::move(held));
}

}  // namespace kiv::platform
