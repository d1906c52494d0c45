// Process services on POSIX. On Linux a process is opened as a pid file
// descriptor, the nearest thing to a process handle; kernels without pidfds
// fall back to kill().
#include "common/platform/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "common/platform/file_system.h"
#include "common/platform/process_system.h"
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

std::chrono::nanoseconds since_epoch_of(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// When the process with this id started, on the wall clock, from field 22 of
// /proc/<pid>/stat (clock ticks after boot). Nothing when it cannot be read.
std::optional<std::chrono::system_clock::time_point> start_time(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses; the
  // fields after the last ')' start with field 3.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (int field = 3; field < 22; ++field) {
    const auto blank = rest.find(' ', 1);
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank);
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  unsigned long long ticks = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), ticks).ec != std::errc()) {
    return std::nullopt;
  }
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  const auto after_boot = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(ticks) / static_cast<double>(per_second)));
  // The boot clock counts suspended time as the tick count does; the wall
  // clock now, less the time since the start, is the start on the wall clock.
  const auto up = since_epoch_of(CLOCK_BOOTTIME);
  const auto wall = since_epoch_of(CLOCK_REALTIME);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(wall - (up - after_boot)));
}

// A pidfd turns readable once its process has ended (a zombie included).
bool has_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

// Where the process with this id stands against `latest_start`. With
// `pidfd` open on it (-1 when pidfds are not to be had), the /proc entry
// read after the pidfd was opened belongs to the pidfd's process as long as
// that process has not ended since: only then is its id not free for
// another. Without one, the read and the answer follow each other as
// closely as they can, and a zombie cannot be told from a running process.
process_system::StartOrder start_order(pid_t pid, int pidfd,
                                       std::chrono::system_clock::time_point latest_start) {
  using process_system::StartOrder;
  const auto start = start_time(pid);
  if (pidfd >= 0) {
    if (has_ended(pidfd)) return StartOrder::Ended;
  } else if (!start && ::kill(pid, 0) != 0 && errno != EPERM) {
    return StartOrder::Ended;
  }
  if (!start) return StartOrder::Unknown;
  return *start > latest_start ? StartOrder::Later : StartOrder::InTime;
}

// Succeeds when the process started no later than the moment; every other
// order is the failure terminate_process_started_by reports.
Result<void, SysError> check_in_time(process_system::StartOrder order) {
  using process_system::StartOrder;
  switch (order) {
    case StartOrder::InTime:
      return {};
    case StartOrder::Later:
      return Err{refused("the process started after the given moment")};
    case StartOrder::Ended:
      return Err{system_error(ESRCH)};
    case StartOrder::Unknown:
      break;
  }
  return Err{refused("the process's start time cannot be read")};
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

Result<void, SysError> terminate_process_started_by(
    std::uint32_t pid, std::chrono::system_clock::time_point latest_start, Ending how) {
  const int signal_number = how == Ending::Orderly ? SIGTERM : SIGKILL;
  const auto target = single_process(pid);
  if (!target) return Err{system_error(ESRCH)};
#ifdef SYS_pidfd_send_signal
  UniqueFd process = open_pidfd(*target);
  if (process.valid()) {
    if (auto older = check_in_time(start_order(*target, process.get(), latest_start)); !older) {
      return older;
    }
    if (::syscall(SYS_pidfd_send_signal, process.get(), signal_number, nullptr, 0) == 0) return {};
    if (errno != ENOSYS) return Err{last_system_error()};
  } else if (!use_kill_instead(errno)) {
    return Err{last_system_error()};
  }
#endif
  // Without pidfds the check and the signal cannot be tied to one process;
  // they follow each other as closely as they can.
  if (auto older = check_in_time(start_order(*target, -1, latest_start)); !older) return older;
  if (::kill(*target, signal_number) != 0) return Err{last_system_error()};
  return {};
}

bool process_started_by(std::uint32_t pid, std::chrono::system_clock::time_point latest_start,
                        UnknownStart unknown) {
  const auto target = single_process(pid);
  if (!target) return false;
  const UniqueFd process = open_pidfd(*target);
  if (!process.valid() && !use_kill_instead(errno)) return false;
  return process_system::started_by(
      start_order(*target, process.valid() ? process.get() : -1, latest_start), unknown);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<ProcessEntry, SysError> process_entry(std::uint32_t pid) {
  const auto single = single_process(pid);
  if (!single) return Err{refused("no single process has the id " + std::to_string(pid))};
  const auto stat = read_file("/proc/" + std::to_string(*single) + "/stat");
  if (!stat) return Err{stat.error()};
  // "pid (name) state ppid ...": the name may hold blanks and parentheses,
  // so it runs from the first '(' to the last ')'.
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return Err{refused("/proc/" + std::to_string(pid) + "/stat has no command name")};
  }
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // " S 1234 ...": skip the state to reach the parent's id.
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return Err{refused("/proc stat line cut short")};
  rest.remove_prefix(blank + 1);
  std::uint32_t parent = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec != std::errc()) {
    return Err{refused("/proc stat line holds no parent id")};
  }
  return ProcessEntry{parent, stat->substr(open + 1, close - open - 1)};
}

}  // namespace kiv::platform
