// Directory changes on POSIX: inotify on Linux, the bounded poll where
// inotify cannot be had.
#include "common/platform/directory_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/platform/file_names.h"
#include "common/platform/file_system.h"

namespace kiv::platform {
namespace {

// Not IN_MODIFY: a database in the directory is written many times a second
// while one change of a marker is what a waiter wants to hear of.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Reads every queued event, so that one wait reports all changes so far.
void drain(int fd) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

void WatchTraits::close(Value value) { ::close(static_cast<int>(value)); }

Result<DirectoryWatch, SysError> DirectoryWatch::open(const std::filesystem::path& dir) {
  if (!platform::is_directory(dir)) {
    return Err{refused("watch " + display_path(dir) + ": not a directory")};
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    // No inotify here (or no descriptor to spare): the bounded poll.
    return DirectoryWatch(UniqueHandle<WatchTraits>());
  }
  UniqueHandle<WatchTraits> handle(fd);
  if (::inotify_add_watch(fd, dir.c_str(), kEvents | IN_ONLYDIR) < 0) {
    const int error = errno;
    if (error == ENOSPC) return DirectoryWatch(UniqueHandle<WatchTraits>());
    return Err{system_error(error, "watch " + display_path(dir))};
  }
  return DirectoryWatch(std::move(handle));
}

Result<bool, SysError> DirectoryWatch::wait(std::chrono::milliseconds timeout) {
  timeout = std::max(timeout, std::chrono::milliseconds(0));
  if (polling()) {
    std::this_thread::sleep_for(std::min(timeout, kPollFallback));
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int fd = static_cast<int>(handle_.get());
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Err{last_system_error("wait for a directory change")};
    }
    if (ready == 0) return false;
    drain(fd);
    return true;
  }
}

}  // namespace kiv::platform
