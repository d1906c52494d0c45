// Groups of child processes on POSIX: fork, a pipe as the barrier, reap.
#include "support/child_group.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/platform/unique_fd.h"

namespace kiv::testing {
namespace {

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
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return count;
  platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      // Only this child's work runs here, then _exit: no exit handlers or
      // destructors of the parent's state.
      write_end.reset();
      wait_for_release(read_end.get());
      read_end.reset();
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
  read_end.reset();
  write_end.reset();  // releases every child at once
  int failed = count - static_cast<int>(children.size());
  for (pid_t pid : children) {
    if (!reap_succeeded(pid)) ++failed;
  }
  return failed;
}

}  // namespace kiv::testing
