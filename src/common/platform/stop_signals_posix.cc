// SIGINT and SIGTERM turned into a stop request on POSIX: the handler sets a
// flag and writes one byte into a pipe that the waiting loop polls.
#include "common/platform/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kiv::platform {
namespace {

// Shared with the handler, which may touch nothing else.
volatile sig_atomic_t g_requested = 0;
volatile sig_atomic_t g_write_end = -1;
bool g_installed = false;

constexpr int kSignals[] = {SIGINT, SIGTERM};
// The handling in place before install(), put back by release().
struct sigaction g_previous[2];

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  g_requested = 1;
  const int fd = g_write_end;
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing more is needed.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

bool set_flags(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

void restore_previous_handling() {
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

}  // namespace

Result<StopSignals, SysError> StopSignals::install() {
  constexpr const char* kDoing = "watch for stop signals";
  if (g_installed) return Err{refused("stop signals are already being watched")};
  int ends[2];
  if (::pipe(ends) != 0) return Err{last_system_error(kDoing)};
  if (!set_flags(ends[0]) || !set_flags(ends[1])) {
    SysError error = last_system_error(kDoing);
    ::close(ends[0]);
    ::close(ends[1]);
    return Err{std::move(error)};
  }
  g_requested = 0;
  g_write_end = ends[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call in the waiting loop returns EINTR and the
  // loop looks at the flag.
  action.sa_flags = 0;
  for (int i = 0; i < 2; ++i) {
    if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      SysError error = last_system_error(kDoing);
      for (int j = 0; j < i; ++j) ::sigaction(kSignals[j], &g_previous[j], nullptr);
      g_write_end = -1;
      ::close(ends[0]);
      ::close(ends[1]);
      return Err{std::move(error)};
    }
  }
  g_installed = true;
  return StopSignals(ends[0]);
}

void StopSignals::release() {
  if (wake_ == kInvalid) return;
  restore_previous_handling();
  const int write_end = g_write_end;
  g_write_end = -1;
  ::close(write_end);
  ::close(static_cast<int>(wake_));
  wake_ = kInvalid;
  g_installed = false;
}

bool StopSignals::requested() const { return g_requested != 0; }

}  // namespace kiv::platform
