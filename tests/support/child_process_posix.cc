// Child processes for tests, on POSIX: fork, pause, kill, reap.
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/child_watch.h"

namespace kiv::testing {

ChildProcess ChildProcess::start_sleeper() {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (;;) pause();
  }
  ChildProcess child(static_cast<std::uint32_t>(pid));
  child.reaped_ = false;
  child.watch_ = std::make_shared<ChildWatch>(pid);
  return child;
}

ChildProcess ChildProcess::start_stubborn_sleeper() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Numbers the C library keeps for itself are refused; that is fine.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      if (signal_number != SIGKILL && signal_number != SIGSTOP) signal(signal_number, SIG_IGN);
    }
    const char byte = 'r';
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  }
  ChildProcess child(static_cast<std::uint32_t>(pid));
  child.reaped_ = false;
  child.watch_ = std::make_shared<ChildWatch>(pid);
  close(ready[1]);
  // Until the child has said so, a polite signal could still end it.
  char byte = 0;
  ssize_t n = 0;
  while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (n != 1) throw std::runtime_error("the stubborn child did not start");
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, true)),
      watch_(std::move(other.watch_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, true);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::wait_exited(std::chrono::milliseconds limit) {
  if (reaped_ || !watch_) return true;
  if (!watch_->wait_exit(limit)) return false;
  reaped_ = true;
  return true;
}

std::optional<int> ChildProcess::wait_end_signal(std::chrono::milliseconds limit) {
  if (!watch_) return 0;
  const auto signal = watch_->wait_signal(limit);
  if (signal) reaped_ = true;
  return signal;
}

void ChildProcess::stop() {
  // The watch kills the child unless it has ended, and waits for its reaping.
  watch_.reset();
  reaped_ = true;
}

std::uint32_t reaped_pid() {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) _exit(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return static_cast<std::uint32_t>(pid);
}

}  // namespace kiv::testing
