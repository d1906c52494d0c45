// The stop command: end owls, forget their sessions, clean or remove their
// perches.
//
// May run beside the other commands. A send racing a stop that removes the
// perch reports its message as not delivered rather than stored; one that
// races a clean stores it in the kept spool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "owl/outcomes.h"

namespace kiv {

// The error text for a call with neither an id nor the all flag.
inline constexpr const char* kStopNeedsTarget = "stop requires an ID or --all";

// Stops every owl when `all` is set (the id is then ignored), else the owl
// `id`. With neither, returns the error kStopNeedsTarget and touches nothing.
Result<StopOutcome> stop_result(std::optional<std::string_view> id, bool all);

// One owl stopped by id, and whether anything was there to stop: false when
// no perch had that id (an invalid id included) as the stop began.
struct StoppedOwl {
  StopOutcome outcome;
  bool had_perch = false;
};

// Stops the owls `ids` one after the other, each as stop_result(id, false)
// does (the outcome is the same record), in the order given.
std::vector<StoppedOwl> stop_each(const std::vector<std::string>& ids);

// Removes "ready", "poison", ".idle-ready", ".has-messages" and the inbox's
// "*.msg" files from the perch (only from an inbox that is a real directory,
// never through a link); keeps the perch. Reports nothing.
void clean_perch(const Perch& perch);

}  // namespace kiv
