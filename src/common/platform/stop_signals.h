// Requests to end the program (Ctrl-C and termination requests) turned into
// a flag that a long-running command watches, so that it can clean up before
// it exits instead of being ended in the middle of its work.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/sys_error.h"
#include "common/result.h"

namespace kiv::platform {

// While an instance lives, SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl-C,
// Ctrl-Break and the console window being closed) no longer end the process:
// they set requested() and wake serve() (tcp_listener.h). SIGPIPE is
// ignored, so that a write to a closed pipe fails instead. Only one instance
// may exist at a time in a process; move-only. Destroying it puts back the
// handling that was in place before, so a signal after that acts as usual.
//
// Windows: the system ends the process once the console-close handler
// returns, so that handler must wait (a few seconds at most) until the
// instance is destroyed, which the owner does after its cleanup.
class StopSignals final {
 public:
  // Installs the handlers. Fails when another instance is alive or the
  // system refuses.
  static Result<StopSignals, SysError> install();

  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&& other) noexcept;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // True once a stop was requested.
  bool requested() const;

  // For the platform's own waiting loops: a handle that becomes readable (a
  // pipe on POSIX) when a stop is requested.
  std::intptr_t wake_handle() const { return wake_; }

 private:
  explicit StopSignals(std::intptr_t wake) : wake_(wake) {}
  void release();
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t wake_ = kInvalid;
};

}  // namespace kiv::platform
