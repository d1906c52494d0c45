// The list command: the owls of the owlery, online and offline, with their
// pending message counts.
//
// Reads a snapshot of the owlery and may run beside every other command; it
// opens (and may create) each valid perch's spool to count it.
#pragma once

#include "owl/outcomes.h"

namespace kiv {

// Lists the perches of the owlery in byte order of their names. Never fails
// with an error; throws FatalError only when the owlery cannot be resolved or
// the clock is before the epoch.
ListOutcome list_result(bool online_only, bool live_only, bool include_psyche);

}  // namespace kiv
