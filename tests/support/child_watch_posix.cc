// Reaping a test's child the moment it ends: a thread waits for the child's
// end without reaping it, then reaps it under the lock that signalling takes,
// so that a signal never reaches a pid that was freed and reused.
#include "support/child_watch.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kiv::testing {

struct ChildWatch::State {
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable ended;
  bool reaped = false;
  int exit_status = -1;
  int end_signal = 0;
  std::uint64_t peak_bytes = 0;
  std::thread watcher;
};

ChildWatch::ChildWatch(int pid) : state_(std::make_shared<State>()) {
  state_->pid = static_cast<pid_t>(pid);
  State* state = state_.get();
  state_->watcher = std::thread([state] {
    siginfo_t info{};
    // Returns once the child has ended, leaving it to be reaped below.
    while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) break;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    int status = 0;
    struct rusage usage {};
    pid_t done = -1;
    while ((done = ::wait4(state->pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    state->reaped = true;
    if (done == state->pid) {
      state->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      state->end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      // Linux counts ru_maxrss in KiB.
      state->peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    }
    state->ended.notify_all();
  });
}

ChildWatch::~ChildWatch() {
  signal(SIGKILL);
  state_->watcher.join();
}

bool ChildWatch::signal(int signal_number) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->reaped) return false;
  ::kill(state_->pid, signal_number);
  return true;
}

std::optional<int> ChildWatch::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->ended.wait_for(lock, limit, [&] { return state_->reaped; })) return std::nullopt;
  return state_->exit_status;
}

std::optional<int> ChildWatch::wait_signal(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->ended.wait_for(lock, limit, [&] { return state_->reaped; })) return std::nullopt;
  return state_->end_signal;
}

std::uint64_t ChildWatch::peak_resident_bytes() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->peak_bytes;
}

}  // namespace kiv::testing
