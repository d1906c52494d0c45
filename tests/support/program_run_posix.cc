// Running a program as a child process on POSIX: posix_spawn with pipes (or a
// pseudo-terminal) for its standard streams, and one poll loop over them.
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/platform/unique_fd.h"
#include "support/child_watch.h"

extern char** environ;

namespace kiv::testing {
namespace {

using Fd = platform::UniqueFd;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A pipe whose two ends are closed on exec; the child gets its end by dup2.
std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe");
  Fd read_end(fds[0]), write_end(fds[1]);
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    fail("fcntl");
  }
  return {std::move(read_end), std::move(write_end)};
}

// A pseudo-terminal in raw mode (no line-feed translation), or with `raw`
// false in the line mode a person types in: master, slave.
std::pair<Fd, Fd> make_terminal(bool raw = true) {
  Fd master(posix_openpt(O_RDWR | O_NOCTTY));
  if (!master.valid()) fail("posix_openpt");
  if (fcntl(master.get(), F_SETFD, FD_CLOEXEC) != 0) fail("fcntl");
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) fail("grantpt");
  const char* name = ptsname(master.get());
  if (name == nullptr) fail("ptsname");
  Fd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) fail("open pty");
  termios mode{};
  if (tcgetattr(slave.get(), &mode) != 0) fail("tcgetattr");
  if (raw) cfmakeraw(&mode);
  if (tcsetattr(slave.get(), TCSANOW, &mode) != 0) fail("tcsetattr");
  return {std::move(master), std::move(slave)};
}

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view var(*entry);
    const std::string_view name = var.substr(0, var.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.name == name;
    if (!changed) vars.emplace_back(var);
  }
  // A later change of the same name wins.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    bool overridden = false;
    for (std::size_t k = i + 1; k < changes.size(); ++k) {
      overridden = overridden || changes[k].name == changes[i].name;
    }
    if (!overridden && changes[i].value) {
      vars.push_back(changes[i].name + "=" + *changes[i].value);
    }
  }
  return vars;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The child inherits no ignored SIGPIPE and no blocked signals from us.
class SpawnAttributes final {
 public:
  SpawnAttributes() {
    if (posix_spawnattr_init(&attr_) != 0) fail("posix_spawnattr_init");
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions final {
 public:
  FileActions() {
    if (posix_spawn_file_actions_init(&actions_) != 0) fail("posix_spawn_file_actions_init");
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void dup_to(int fd, int target) {
    if (posix_spawn_file_actions_adddup2(&actions_, fd, target) != 0) fail("adddup2");
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Appends what `fd` has; false at its end (a closed pipe, or EIO from a
// terminal whose other side is closed).
bool drain_once(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Starts spec.path with spec.args and spec.env, its standard streams on
// the given descriptors.
pid_t spawn(const ProgramSpec& spec, const Fd& in, const Fd& out, const Fd& err) {
  FileActions actions;
  actions.dup_to(in.get(), 0);
  actions.dup_to(out.get(), 1);
  actions.dup_to(err.get(), 2);
  SpawnAttributes attributes;
  std::vector<std::string> argv_texts{spec.path};
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts = child_environment(spec.env);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, spec.path.c_str(), actions.get(), attributes.get(),
                                  argv.data(), envp.data());
  if (spawned != 0) {
    errno = spawned;
    fail("posix_spawn");
  }
  return pid;
}

// Reaps `pid`; its exit status (-1 when it did not exit normally), and its
// peak resident memory into `peak_bytes` when given.
int wait_for(pid_t pid, std::uint64_t* peak_bytes = nullptr) {
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  // Linux counts ru_maxrss in KiB.
  if (peak_bytes != nullptr) *peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool can_run_on_terminal() { return true; }

ProgramRun run_program_on_system(const ProgramSpec& spec) {
  // A child that leaves its input unread must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  // A terminal's master is the writing end; the child reads its slave.
  auto [in_write, in_read] = spec.stdin_is_terminal ? make_terminal(false) : [] {
    auto [read_end, write_end] = make_pipe();
    return std::pair{std::move(write_end), std::move(read_end)};
  }();
  auto [out_read, out_write] = spec.stdout_is_terminal ? make_terminal() : make_pipe();
  if (!spec.stdout_file.empty()) {
    out_read.reset();
    out_write = Fd(open(spec.stdout_file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out_write.valid()) fail("open");
  }
  auto [err_read, err_write] = make_pipe();

  const pid_t pid = spawn(spec, in_read, out_write, err_write);
  in_read.reset();
  out_write.reset();
  err_write.reset();
  if (fcntl(in_write.get(), F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
  // A terminal ends its input with the end-of-input character, and stays
  // open: one whose other side is closed no longer counts as a terminal.
  const std::string input = spec.stdin_is_terminal ? spec.input + "\x04" : spec.input;
  Fd terminal_kept;
  if (input.empty()) in_write.reset();

  ProgramRun run;
  std::size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out_read.valid() || err_read.valid()) {
    pollfd fds[3];
    nfds_t count = 0;
    const auto watch = [&](const Fd& fd, short events) {
      if (fd.valid()) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(out_read, POLLIN);
    watch(err_read, POLLIN);
    watch(in_write, POLLOUT);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      wait_for(pid);
      return run;
    }
    const int ready = poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) fail("poll");
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (out_read.valid() && fds[i].fd == out_read.get()) {
        if (!drain_once(out_read.get(), run.out)) out_read.reset();
      } else if (err_read.valid() && fds[i].fd == err_read.get()) {
        if (!drain_once(err_read.get(), run.err)) err_read.reset();
      } else if (in_write.valid() && fds[i].fd == in_write.get()) {
        const ssize_t n = write(in_write.get(), input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          if (spec.stdin_is_terminal) terminal_kept = std::move(in_write);
          in_write.reset();
        }
      }
    }
  }
  in_write.reset();
  run.exit_status = wait_for(pid, &run.peak_resident_bytes);
  return run;
}

RunningProgram::RunningProgram(const ProgramSpec& spec) {
  signal(SIGPIPE, SIG_IGN);
  auto [in_read, in_write] = make_pipe();
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  pid_ = spawn(spec, in_read, out_write, err_write);
  watch_ = std::make_shared<ChildWatch>(pid_);
  if (fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0 ||
      fcntl(err_read.get(), F_SETFL, O_NONBLOCK) != 0) {
    fail("fcntl");
  }
  out_ = out_read.release();
  err_ = err_read.release();
}

RunningProgram::~RunningProgram() {
  watch_.reset();  // kills the child unless it has ended, and reaps it
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void RunningProgram::pump(std::chrono::milliseconds limit) {
  pollfd fds[2];
  nfds_t count = 0;
  if (out_ >= 0) fds[count++] = pollfd{out_, POLLIN, 0};
  if (err_ >= 0) fds[count++] = pollfd{err_, POLLIN, 0};
  if (count == 0) return;
  const int ready = poll(fds, count, static_cast<int>(limit.count()));
  if (ready <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = fds[i].fd == out_ ? out_ : err_;
    std::string& into = fds[i].fd == out_ ? out_text_ : err_text_;
    const ssize_t n = [&] {
      char buffer[65536];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) into.append(buffer, static_cast<std::size_t>(got));
      return got;
    }();
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      close(fd);
      fd = -1;
    }
  }
}

std::optional<std::string> RunningProgram::take_line(std::string& from, std::size_t start) {
  const std::size_t end = from.find('\n', start);
  if (end == std::string::npos) return std::nullopt;
  std::string line = from.substr(0, end);
  from.erase(0, end + 1);
  return line;
}

std::optional<std::string> RunningProgram::read_line(std::chrono::milliseconds limit) {
  return read_line_of(out_, out_text_, limit);
}

std::optional<std::string> RunningProgram::read_error_line(std::chrono::milliseconds limit) {
  return read_line_of(err_, err_text_, limit);
}

std::optional<std::string> RunningProgram::read_line_of(const int& fd, std::string& text,
                                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t searched = 0;
  for (;;) {
    if (auto line = take_line(text, searched)) return line;
    searched = text.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the stream has ended, no more lines can come.
    if (left.count() <= 0 || fd < 0) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
}

void RunningProgram::send(int signal_number) { watch_->signal(signal_number); }

void RunningProgram::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void RunningProgram::interrupt() { send(SIGINT); }
void RunningProgram::terminate() { send(SIGTERM); }
void RunningProgram::kill() { send(SIGKILL); }

std::optional<int> RunningProgram::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    // With both pipes at their end there is nothing to drain: just wait.
    const bool drained = out_ < 0 && err_ < 0;
    if (const auto status = watch_->wait_exit(std::chrono::milliseconds(drained ? 10 : 0))) {
      reaped_ = true;
      exit_status_ = *status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Keeps the pipes drained, so a child with much to say is not held up.
    pump(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

}  // namespace kiv::testing
