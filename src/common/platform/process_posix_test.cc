// Tests of the process services on POSIX: liveness of running, reaped and
// zombie children, termination, and the guard that keeps recorded pids that
// name no single process away from kill().
#include "common/platform/process.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace kiv::platform {
namespace {

using kiv::testing::ChildProcess;

// Waits for `pid` and gives its raw wait status.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ProcessTest, CurrentProcessIsAlive) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(process_alive(current_process_id()));
}

TEST(ProcessTest, RunningChildIsAliveAndReapedOneIsNot) {
  auto child = kiv::testing::ChildProcess::start_sleeper();
  EXPECT_TRUE(process_alive(child.pid()));
  EXPECT_FALSE(process_alive(kiv::testing::reaped_pid()));
}

TEST(ProcessTest, ZombieCountsAsAlive) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // WNOWAIT: wait until it has exited but leave it unreaped.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(child)));
  wait_status(child);
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(child)));
}

TEST(ProcessTest, ProcessOfAnotherUserIsAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // A child that becomes an unprivileged user asks about its root parent.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(process_alive(static_cast<std::uint32_t>(parent)) ? 0 : 1);
  }
  const int status = wait_status(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessTest, TerminateEndsARunningChildAtOnce) {
  // An end that the process could refuse (SIGTERM and the like) would leave
  // the stubborn child running.
  const struct {
    const char* name;
    ChildProcess (*start)();
  } cases[] = {
      {"sleeper", &ChildProcess::start_sleeper},
      {"child that ignores every signal it may", &ChildProcess::start_stubborn_sleeper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = c.start();
    EXPECT_TRUE(terminate_process(child.pid()));
    const auto signal = child.wait_end_signal(std::chrono::seconds(30));
    ASSERT_TRUE(signal.has_value()) << "the child still runs";
    EXPECT_EQ(*signal, SIGKILL);
    EXPECT_FALSE(process_alive(child.pid()));
  }
}

// A test's child that something else ends is reaped by its owner at once:
// left a zombie, it would count as alive to a command waiting for its end
// (which then waits out its whole limit), while nothing in the test waits.
TEST(ProcessTest, AChildEndedFromOutsideIsGoneWithoutBeingWaitedFor) {
  const struct {
    const char* name;
    int signal_number;
  } cases[] = {{"terminated", SIGTERM}, {"killed", SIGKILL}, {"interrupted", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::start_sleeper();
    ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), c.signal_number), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process_alive(child.pid()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(process_alive(child.pid())) << "the ended child is still a zombie";
  }
}

TEST(ProcessTest, TerminateOfAGoneProcessFails) {
  EXPECT_FALSE(terminate_process(kiv::testing::reaped_pid()));
}

TEST(ProcessTest, TerminateStartedByEndsOnlyAProcessOlderThanTheMoment) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    system_clock::duration latest_start;  // from now
    bool ended;
  };
  const Case cases[] = {
      {"started before the moment", 10s, true},
      {"started after the moment", -3600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::start_sleeper();
    EXPECT_EQ(
        terminate_process_started_by(child.pid(), system_clock::now() + c.latest_start).has_value(),
        c.ended);
    EXPECT_EQ(child.wait_exited(c.ended ? std::chrono::seconds(30) : std::chrono::seconds(1)),
              c.ended);
  }
  const auto future = system_clock::now() + 3600s;
  EXPECT_FALSE(terminate_process_started_by(kiv::testing::reaped_pid(), future).has_value());
  // A zombie has ended: its start time is not taken for a running process.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
  EXPECT_FALSE(
      terminate_process_started_by(static_cast<std::uint32_t>(zombie), future).has_value());
  wait_status(zombie);
}

TEST(ProcessTest, AZombieDidNotStartByAnyMoment) {
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const auto future = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(process_started_by(static_cast<std::uint32_t>(zombie), future));
  EXPECT_FALSE(
      process_started_by(static_cast<std::uint32_t>(zombie), future, UnknownStart::InTime));
  wait_status(zombie);
}

// Ids that name no single process: 0 (the caller's process group to kill()),
// the first id above the largest pid_t, and the largest (-1 as a pid_t: every
// process).
constexpr std::uint32_t kNoProcessIds[] = {0, 2147483648u, 4294967295u};

TEST(ProcessTest, IdsThatNameNoSingleProcessAreRefused) {
  // process_alive only ever sends signal 0, so asking here is harmless.
  for (const std::uint32_t pid : kNoProcessIds) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(process_alive(pid));
  }
}

// Makes pidfd_open fail with ENOSYS in the calling process and in the
// children it starts later, as on a kernel without pidfds, so that the kill()
// fallback runs. A seccomp filter cannot be removed again: call this only in
// a child process. False when no filter can be installed here.
bool force_kill_fallback() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Writes one line of a child's report: each line is a failure.
void report_line(int report, const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(report, line.data(), line.size());
}

// What a child process wrote to its report pipe, and how it ended.
struct ChildReport {
  int status = 0;
  std::string text;
};

// Runs `body(report_fd)` in a forked child and exits with what it returns.
// Everything the child and its own children write to the fd is collected.
template <class Body>
ChildReport run_in_child(Body body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  const pid_t child = ::fork();
  if (child < 0) return {-1, "fork failed"};
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::_exit(body(pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
  ChildReport result;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  result.status = wait_status(child);
  return result;
}

TEST(ProcessTest, KillFallbackAnswersTheSame) {
  const auto report = run_in_child([](int report) {
    if (!force_kill_fallback()) return 77;
    auto running = ChildProcess::start_sleeper();
    if (!process_alive(running.pid())) report_line(report, "running child not alive");
    if (process_alive(kiv::testing::reaped_pid())) report_line(report, "reaped child alive");
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
    if (!process_alive(static_cast<std::uint32_t>(zombie))) report_line(report, "zombie not alive");
    wait_status(zombie);
    for (const std::uint32_t pid : kNoProcessIds) {
      if (process_alive(pid)) report_line(report, "process_alive(" + std::to_string(pid) + ")");
      if (process_started_by(pid, std::chrono::system_clock::now() + std::chrono::hours(1))) {
        report_line(report, "process_started_by(" + std::to_string(pid) + ")");
      }
    }
    const auto now = std::chrono::system_clock::now();
    if (!process_started_by(running.pid(), now + std::chrono::seconds(10))) {
      report_line(report, "a running child did not start by a moment ahead");
    }
    if (process_started_by(running.pid(), now - std::chrono::hours(1))) {
      report_line(report, "a child started now started by an hour ago");
    }
    if (process_started_by(kiv::testing::reaped_pid(), now + std::chrono::hours(1),
                           UnknownStart::InTime)) {
      report_line(report, "a reaped child started by a moment ahead");
    }
    if (terminate_process_started_by(running.pid(),
                                     std::chrono::system_clock::now() - std::chrono::hours(1))) {
      report_line(report, "a process younger than the moment was ended");
    }
    if (!terminate_process(running.pid())) report_line(report, "terminate refused");
    if (!running.wait_exited(std::chrono::seconds(30))) report_line(report, "child not ended");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(report.status));
  if (WEXITSTATUS(report.status) == 77) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_EQ(WEXITSTATUS(report.status), 0);
  EXPECT_EQ(report.text, "");
}

// Exit codes of the termination sandbox.
constexpr int kNoNamespace = 77;
constexpr int kNoFilter = 78;
constexpr int kSandboxFailed = 79;

// A process of the namespace whose survival is checked: it answers each byte
// sent to it until its input closes.
class Canary final {
 public:
  Canary() {
    int ping[2], pong[2];
    if (::pipe(ping) != 0 || ::pipe(pong) != 0) ::_exit(kSandboxFailed);
    pid_ = ::fork();
    if (pid_ < 0) ::_exit(kSandboxFailed);
    if (pid_ == 0) {
      ::close(ping[1]);
      ::close(pong[0]);
      char byte = 0;
      while (::read(ping[0], &byte, 1) == 1 && ::write(pong[1], &byte, 1) == 1) {
      }
      ::_exit(0);
    }
    ::close(ping[0]);
    ::close(pong[1]);
    to_ = ping[1];
    from_ = pong[0];
  }

  pid_t pid() const { return pid_; }

  // True when the canary still answers. SIGKILL is queued before kill()
  // returns, so a canary that was hit can no longer answer: its end of the
  // pipe closes and the read sees end of file.
  bool answers() const {
    const char byte = 'p';
    char answer = 0;
    return ::write(to_, &byte, 1) == 1 && ::read(from_, &answer, 1) == 1 && answer == byte;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Asks for termination of each id that names no process, and reports any
// that was accepted and whether the canary died.
void check_round(const char* round, const Canary& canary, int report) {
  for (const std::uint32_t pid : kNoProcessIds) {
    const std::string call = std::string(round) + ": " + std::to_string(pid);
    if (terminate_process(pid)) report_line(report, call + " was accepted for termination");
    if (process_alive(pid)) report_line(report, call + " counted as alive");
  }
  if (!canary.answers()) report_line(report, std::string(round) + ": the canary was killed");
}

// Runs as pid 1 of a fresh PID namespace, in a session of its own. Without
// the guard, kill(0) would end this session's process group and kill(-1)
// every process of the namespace; the canary is in both, and neither reaches
// beyond the sandbox. The ids are tried through pidfds first, then through
// the kill() fallback that kernels without pidfds use.
[[noreturn]] void namespace_init(int report) {
  // A dead canary must show as end of file, not end this process by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  const Canary canary;
  check_round("pidfd", canary, report);
  if (!force_kill_fallback()) ::_exit(kNoFilter);
  check_round("kill fallback", canary, report);
  // The fallback still ends a real process.
  if (!process_alive(static_cast<std::uint32_t>(canary.pid()))) {
    report_line(report, "kill fallback: the canary counted as gone");
  }
  if (!terminate_process(static_cast<std::uint32_t>(canary.pid())) || canary.answers()) {
    report_line(report, "kill fallback: the canary could not be terminated");
  }
  wait_status(canary.pid());
  ::_exit(0);
}

int sandbox(int report) {
  if (::setsid() < 0) return kSandboxFailed;
  if (::unshare(CLONE_NEWPID) != 0) return kNoNamespace;
  const pid_t init = ::fork();
  if (init < 0) return kSandboxFailed;
  if (init == 0) namespace_init(report);
  const int status = wait_status(init);
  if (!WIFEXITED(status)) report_line(report, "the namespace's first process was killed");
  return WIFEXITED(status) ? WEXITSTATUS(status) : kSandboxFailed;
}

TEST(ProcessTest, TerminationNeverReachesAGroupOrEveryProcess) {
  const auto report = run_in_child(sandbox);
  ASSERT_TRUE(WIFEXITED(report.status))
      << "the sandbox was killed by signal "
      << (WIFSIGNALED(report.status) ? WTERMSIG(report.status) : 0) << "\n"
      << report.text;
  const int code = WEXITSTATUS(report.status);
  if (code == kNoNamespace) GTEST_SKIP() << "no PID namespace could be created here";
  EXPECT_EQ(report.text, "");
  if (code == kNoFilter) {
    GTEST_SKIP() << "the pidfd round passed; no seccomp filter to force the kill() fallback";
  }
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kiv::platform
