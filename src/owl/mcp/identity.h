// Whose an MCP server is: the owl it speaks as, found from what its host
// gave it, and the perch it holds live for a host that has no hooks.
//
// Resolution reads the owlery (perch metadata, markers, the session cache)
// and asks the system about processes; it writes nothing and may run on any
// thread at any time. Holding writes the one perch named by --id.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/owlery/owlery.h"
#include "common/platform/environment.h"

namespace kiv::mcp {

// What can name the caller, read once when the server starts.
struct IdentityInputs {
  std::optional<std::string> id;          // --id
  std::optional<std::uint32_t> host_pid;  // the server's host: its nearest non-shell ancestor
  platform::EnvValue session_id;          // CLAUDE_CODE_SESSION_ID
  platform::EnvValue owl;                 // OWL
};

// The caller as one resolution found it.
struct Caller {
  std::optional<std::string> id;  // a valid owl id, or nothing
  std::string reason;             // why there is none ("..."), when there is none
};

// The rule, in this order: --id; else the owl whose live perch records the
// host process as its "pid" (the session's own owl, which its hooks made);
// else the owl the session cache names for CLAUDE_CODE_SESSION_ID; else
// OWL. A source that names no valid owl id is passed over for the next.
// `owlery` is nothing when the home has no owlery (only --id and OWL can
// then name the caller). Reads, never writes.
Caller find_caller(const std::optional<Owlery>& owlery, const IdentityInputs& inputs);

// The owlery of the command's home when it exists as a directory, created
// never; nothing when no variable names a home or there is no owlery there.
std::optional<Owlery> existing_owlery();

// Why the owls' home is not in order for this server, or nothing: no
// variable names a home, or the home has no owlery yet (most likely the
// server was started without the user's KIV_HOME). One sentence that tells
// the user what to do; reads the environment and stats one directory.
std::optional<std::string> home_problem();

// Resolves the caller on each call, remembering the owl found through the
// host process so that a later call checks that one perch first. Safe to
// call from several threads.
class CallerSource final {
 public:
  explicit CallerSource(IdentityInputs inputs) : inputs_(std::move(inputs)) {}
  Caller caller() const;
  const IdentityInputs& inputs() const { return inputs_; }

 private:
  IdentityInputs inputs_;
  mutable std::mutex mutex_;
  mutable std::optional<std::string> by_host_;
};

// The perch of --id held live while an MCP-only host runs the server: its
// "info.json" names the host process (mode "mcp", state "live") and its
// "ready" is raised. Made only when the perch is not live already: a perch
// that a live session holds (its hooks, or another server) is left as it
// is, and so is one whose live owner is another process. On destruction,
// "ready" is lowered again while "info.json" still names this server's
// session. Failures are not fatal: the server serves without holding.
class HeldPerch final {
 public:
  // Takes the perch of `id` for `host_pid`; `session_id` is recorded as the
  // session (a new one when empty). `problem()` says why it was not taken.
  HeldPerch(const std::string& id, std::uint32_t host_pid, std::string session_id);
  ~HeldPerch();
  HeldPerch(const HeldPerch&) = delete;
  HeldPerch& operator=(const HeldPerch&) = delete;

  bool held() const { return held_; }
  const std::string& problem() const { return problem_; }

 private:
  std::optional<Perch> perch_;
  std::string session_id_;
  bool held_ = false;
  std::string problem_;
};

}  // namespace kiv::mcp
