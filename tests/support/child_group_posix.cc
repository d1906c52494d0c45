// Groups of child processes on POSIX: fork, a pipe as the barrier, reap.
#include "support/child_group.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kiv::testing {
namespace {

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

// Blocks until every writer of the pipe has closed it.
void wait_for_release(int read_end) {
  char byte = 0;
  while (read(read_end, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool reap_succeeded(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int run_children_together(int count, const std::function<bool(int index)>& work) {
  int barrier[2] = {-1, -1};
  if (pipe2(barrier, O_CLOEXEC) != 0) return count;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      // Only this child's work runs here, then _exit: no exit handlers or
      // destructors of the parent's state.
      close_fd(barrier[1]);
      wait_for_release(barrier[0]);
      close_fd(barrier[0]);
      bool ok = false;
      try {
        ok = work(i);
      } catch (...) {
        ok = false;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  close_fd(barrier[0]);
  close_fd(barrier[1]);  // releases every child at once
  int failed = count - static_cast<int>(children.size());
  for (pid_t pid : children) {
    if (!reap_succeeded(pid)) ++failed;
  }
  return failed;
}

}  // namespace kiv::testing
