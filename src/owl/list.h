// The list command: the owls of the owlery, online and offline, with their
// pending message counts.
#pragma once

#include "owl/outcomes.h"

namespace kiv {

// Lists the perches of the owlery in byte order of their names. Never fails
// with an error; throws FatalError only when the owlery cannot be resolved or
// the clock is before the epoch.
ListOutcome list_result(bool online_only, bool live_only, bool include_psyche);

}  // namespace kiv
