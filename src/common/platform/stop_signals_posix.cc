// SIGINT, SIGTERM and SIGHUP turned into a stop request on POSIX: the
// handler sets a flag and writes one byte into a pipe that the waiting loop
// polls. SIGPIPE is ignored meanwhile.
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

// SIGHUP: the terminal was closed, which asks for the same orderly end.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCount = sizeof kSignals / sizeof kSignals[0];
// The handling in place before install(), put back by release().
struct sigaction g_previous[kCount];
struct sigaction g_previous_pipe;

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
  for (int i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  ::sigaction(SIGPIPE, &g_previous_pipe, nullptr);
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
  // A write to a closed pipe (standard output read by a program that has
  // gone) must fail as a value, not end the process mid-work.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &g_previous_pipe);
  for (int i = 0; i < kCount; ++i) {
    if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      SysError error = last_system_error(kDoing);
      for (int j = 0; j < i; ++j) ::sigaction(kSignals[j], &g_previous[j], nullptr);
      ::sigaction(SIGPIPE, &g_previous_pipe, nullptr);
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
