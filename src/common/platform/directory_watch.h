// DirectoryWatch: the system's notice that the entries of one directory
// changed, so a waiter sleeps until something happens instead of polling.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/platform/sys_error.h"
#include "common/platform/unique_handle.h"
#include "common/result.h"

namespace kiv::platform {

// The system's handle of a watch: an inotify descriptor on Linux, a change
// notification handle on Windows; -1 holds nothing on both.
struct WatchTraits {
  using Value = std::intptr_t;
  static constexpr Value invalid() { return -1; }
  static void close(Value value);  // per system
};

// Watches one directory (not its subdirectories) for entries created,
// removed, renamed into or out of it, and files in it written and closed
// (on Windows: any change of a name or of a last-write time). Move-only; the
// watch ends with its owner. Holds one system handle; may be waited on by
// one thread at a time.
//
// Where the system offers no notification (inotify unavailable, or the
// change notification refused), the watch falls back to a bounded poll:
// each wait then sleeps for at most kPollFallback and reports a change, so
// the caller looks again; polling() tells which it is.
class DirectoryWatch final {
 public:
  // The longest sleep of a wait in the fallback.
  static constexpr std::chrono::milliseconds kPollFallback{1000};

  // Starts watching `dir`. Fails when `dir` is not a directory that can be
  // read; falls back to polling only when the system has no notification
  // to give.
  static Result<DirectoryWatch, SysError> open(const std::filesystem::path& dir);

  // Waits until the directory changed since the last wait returned (or since
  // open), or `timeout` passed. True when a change was seen (every change
  // seen so far is consumed at once: many changes make one true), false when
  // the time ran out. A wait interrupted by a signal goes on waiting for the
  // rest of the time. Fails only on a failure of the system.
  Result<bool, SysError> wait(std::chrono::milliseconds timeout);

  // True when the watch is the bounded poll fallback.
  bool polling() const { return !handle_.valid(); }

  DirectoryWatch(DirectoryWatch&&) noexcept = default;
  DirectoryWatch& operator=(DirectoryWatch&&) noexcept = default;

 private:
  explicit DirectoryWatch(UniqueHandle<WatchTraits> handle) : handle_(std::move(handle)) {}

  UniqueHandle<WatchTraits> handle_;
};

}  // namespace kiv::platform
