// Process services on POSIX. On Linux a process is opened as a pid file
// descriptor, the nearest thing to a process handle; kernels without pidfds
// fall back to kill().
#include "common/platform/process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

#include "common/platform/unique_fd.h"

namespace kiv::platform {
namespace {

// A recorded pid as a pid_t that names exactly one process, or nothing. kill()
// reads 0 as the caller's process group and negative values as a group or as
// every process (-1), so 0 and everything above the largest pid_t (which would
// wrap to a negative pid_t) must never reach it.
std::optional<pid_t> single_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Opens the process as a pid file descriptor. Holds the errno on failure.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return UniqueFd();
#endif
}

// Whether a failed pidfd call leaves the question to kill(): the kernel or a
// seccomp filter lacks the call, or the descriptor itself could not be had.
bool use_kill_instead(int error) {
  return error == ENOSYS || error == EMFILE || error == ENFILE || error == ENOMEM || error == EPERM;
}

}  // namespace

bool process_alive(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return false;
  // A zombie can still be opened, and counts as alive.
  if (open_pidfd(*target).valid()) return true;
  if (!use_kill_instead(errno)) return false;
  // Signal 0 only checks; EPERM means the process exists but is not ours.
  return ::kill(*target, 0) == 0 || errno == EPERM;
}

Result<void, SysError> terminate_process(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return Err{system_error(ESRCH)};
#ifdef SYS_pidfd_send_signal
  UniqueFd process = open_pidfd(*target);
  if (process.valid()) {
    if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0) return {};
    if (errno != ENOSYS) return Err{last_system_error()};
  } else if (!use_kill_instead(errno)) {
    return Err{last_system_error()};
  }
#endif
  if (::kill(*target, SIGKILL) != 0) return Err{last_system_error()};
  return {};
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace kiv::platform
