// The walk of one store operation through the fault points of one call: the
// operation runs with a fault at the first call, then the second, and so on
// until it completes without reaching the fault; after each run the power
// is cut and the invariants are checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fault_vfs.h"
#include "support/temp_home.h"

namespace kiv::testing {

// How much of an operation's effect is on disk; `foreign` is a change it
// must never make (a live agent's row gone, say).
enum class Effect { none, part, whole, foreign };

// One operation as the walk drives it. Every function gets the home of the
// run; only `run` goes through the fault layer.
struct WalkOperation {
  std::string name;
  // Builds the state before the operation.
  std::function<void(const TempHome&)> set_up;
  // Runs the operation; true when it reported success.
  std::function<bool(const TempHome&)> run;
  // How much of its effect is on disk now; it reads the stores through
  // their own opener, which the walk may point at the fault layer.
  std::function<Effect(const TempHome&)> effect;
  // The databases it writes.
  std::function<std::vector<std::filesystem::path>(const TempHome&)> stores;
  // What a reported failure (or a death inside it) may leave besides none:
  // `part` for an operation made of several commits, `whole` for one whose
  // commit may have reached the log before the failure was seen.
  std::vector<Effect> failure_may_leave;
  // False for an operation that reports no success of its own: then what it
  // had done at its return must survive the power loss.
  bool reports_success = true;
};

// Where the faults go and how far the walk goes.
struct WalkPlan {
  FaultCall call = FaultCall::write;
  FaultKind kind = FaultKind::io_error;
  int max_points = 40;
  // Another connection holds every store open through the operation, as a
  // listener or reader would, so that no close checkpoints the log away
  // before the power goes.
  bool bystander = false;
  // Every kind of power loss after every point; otherwise one, in turn.
  bool every_loss = false;
};

// What a walk did and found.
struct WalkReport {
  int points = 0;          // fault points tried
  int power_losses = 0;    // power losses simulated and checked
  bool completed = false;  // a run finished without reaching the fault
  std::vector<std::string> violations;
};

// Walks `operation` by `plan` in a fresh home per run.
WalkReport walk(const WalkOperation& operation, const WalkPlan& plan);

// "ok", or what PRAGMA integrity_check says of `db` opened through the layer
// `vfs` (null: SQLite's default), or why it could not be opened.
std::string integrity_of(const std::filesystem::path& db, const char* vfs = nullptr);

// The point limit for a walk: `bounded`, or practically none when the
// environment asks for the exhaustive walk (KIV_FAULT_WALK=all).
int walk_limit(int bounded);
bool exhaustive_walk();

}  // namespace kiv::testing
