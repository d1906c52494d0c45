// The doctor's checks of what lies on disk: the home layout, the perches,
// the registry and the spools. Each resolves the home afresh and may run
// beside any command; none holds a lock across calls.
#pragma once

#include <vector>

#include "owl/doctor/check_row.h"

namespace kiv {

// The five layout names under the home.
CheckRow check_layout();
// Every perch's spool against the size limits.
std::vector<CheckRow> check_spools();

}  // namespace kiv
