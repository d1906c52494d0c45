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

namespace kiv::testing {

ChildProcess ChildProcess::start_sleeper() {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (;;) pause();
  }
  ChildProcess child(static_cast<std::uint32_t>(pid));
  child.reaped_ = false;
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
    : pid_(std::exchange(other.pid_, 0)), reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::wait_exited(std::chrono::milliseconds limit) {
  if (reaped_) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_) || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::stop() {
  if (reaped_ || pid_ == 0) return;
  kill(static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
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
