// A watcher that reaps one child process the moment it ends, so that a test's
// dead child is not left a zombie that other processes still see as alive
// (a stop that waits for its target to end would wait out its whole limit).
// POSIX only: a Windows process leaves no zombie behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kiv::testing {

class ChildWatch final {
 public:
  // Watches the child `pid` of this process from a thread of its own.
  explicit ChildWatch(int pid);
  // Kills the child when it is not yet reaped, and waits for the watcher.
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Sends `signal_number` unless the child is already reaped, so that a pid
  // reused since is never signalled. False when it was reaped.
  bool signal(int signal_number);

  // Waits up to `limit` for the child to end and be reaped: its exit status
  // (-1 when it did not exit normally), or nothing while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  // Waits up to `limit` for the child to end and be reaped: the number of
  // the signal that ended it (0 when it exited), or nothing while it runs.
  std::optional<int> wait_signal(std::chrono::milliseconds limit);

  // The child's peak resident memory in bytes once reaped (0 before).
  std::uint64_t peak_resident_bytes();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::testing
