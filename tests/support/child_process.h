// Child processes that a test starts itself, to have pids that are alive or
// that are known to be gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kiv::testing {

class ChildWatch;

// A child that sleeps until it is ended. On POSIX it is reaped the moment it
// ends (a zombie would still count as alive to whoever waits for its end);
// the owner kills it and waits for that (on Windows: ends it and closes its
// handle).
class ChildProcess final {
 public:
  // Starts a sleeping child.
  static ChildProcess start_sleeper();

  // Starts a sleeping child that refuses every request to end that a process
  // may refuse (on POSIX it ignores every signal but SIGKILL and SIGSTOP), so
  // that only an unconditional end stops it. Returns once the child refuses.
  static ChildProcess start_stubborn_sleeper();

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }

  // Waits up to `limit` for the child to exit (it is then reaped). True when
  // it exited.
  bool wait_exited(std::chrono::milliseconds limit);

  // Waits up to `limit` for the child to end (it is then reaped): the number
  // of the signal that ended it, 0 when it exited or the system has no
  // signals; nothing when it still runs.
  std::optional<int> wait_end_signal(std::chrono::milliseconds limit);

  // Kills (if still running) and reaps the child.
  void stop();

 private:
  explicit ChildProcess(std::uint32_t pid) : pid_(pid) {}
  std::uint32_t pid_ = 0;
  bool reaped_ = true;
  std::intptr_t handle_ = 0;           // Windows: the process handle, which keeps the pid ours
  std::shared_ptr<ChildWatch> watch_;  // POSIX: reaps the child as it ends
};

// The pid of a child that has exited and been reaped: no process bears it
// right now (barring reuse, which takes the whole pid space to wrap). On
// Windows it is returned only once the pid can no longer be opened.
std::uint32_t reaped_pid();

}  // namespace kiv::testing
