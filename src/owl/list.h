// The list command: the owls of the owlery, online and offline, with their
// pending message counts.
//
// Reads a snapshot of the owlery and may run beside every other command; it
// opens (and may create) each valid perch's spool to count it.
#pragma once

#include <set>
#include <string>

#include "owl/outcomes.h"

namespace kiv {

// Lists the perches of the owlery in byte order of their names. Never fails
// with an error; throws FatalError only when the owlery cannot be resolved or
// the clock is before the epoch.
ListOutcome list_result(bool online_only, bool live_only, bool include_psyche);

// The ids of the online owls of `outcome` whose sessions wait idle for mail
// (perch_is_idle). Reads each one's ".idle-ready"; adds nothing to the
// outcome, whose records stay as they are.
std::set<std::string> idle_owls(const ListOutcome& outcome);

}  // namespace kiv
