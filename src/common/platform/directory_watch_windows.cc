// Directory changes on Windows: a change notification on the directory, the
// bounded poll where the system refuses one.
#include "common/platform/directory_watch.h"

#include <algorithm>
#include <thread>

#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/platform/win32.h"

namespace kiv::platform {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

void WatchTraits::close(Value value) { ::FindCloseChangeNotification(handle_of(value)); }

Result<DirectoryWatch, SysError> DirectoryWatch::open(const std::filesystem::path& dir) {
  if (!platform::is_directory(dir)) {
    return Err{refused("watch " + display_path(dir) + ": not a directory")};
  }
  const HANDLE handle = ::FindFirstChangeNotificationW(dir.c_str(), FALSE, kFilter);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) {
      // A file system that gives no notification (some network shares).
      return DirectoryWatch(UniqueHandle<WatchTraits>());
    }
    return Err{system_error(static_cast<int>(error), "watch " + display_path(dir))};
  }
  return DirectoryWatch(UniqueHandle<WatchTraits>(reinterpret_cast<std::intptr_t>(handle)));
}

Result<bool, SysError> DirectoryWatch::wait(std::chrono::milliseconds timeout) {
  timeout = std::max(timeout, std::chrono::milliseconds(0));
  if (polling()) {
    std::this_thread::sleep_for(std::min(timeout, kPollFallback));
    return true;
  }
  const HANDLE handle = handle_of(handle_.get());
  const DWORD waited = ::WaitForSingleObject(handle, static_cast<DWORD>(timeout.count()));
  if (waited == WAIT_TIMEOUT) return false;
  if (waited != WAIT_OBJECT_0) return Err{last_system_error("wait for a directory change")};
  // Arms the notification again: changes from now on signal it anew.
  if (!::FindNextChangeNotification(handle)) {
    return Err{last_system_error("wait for a directory change")};
  }
  return true;
}

}  // namespace kiv::platform
