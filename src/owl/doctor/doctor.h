// The doctor: six health checks over the home, the environment, perches,
// the registry, wrapper pid files and spools.
//
// May run beside every other command. Its repairs act on what it has just
// seen and take no lock across the look and the repair: an owl that starts
// in between may lose the marker or registry row it has just written.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "owl/doctor/check_row.h"
#include "owl/doctor/store_checks.h"
#include "owl/outcomes.h"

namespace kiv {

// OWL and LIVE.
CheckRow check_env();
// Ready perches whose owner and parent are gone; repair removes "ready".
std::vector<CheckRow> check_perches(bool repair);
// Every registry entry probed; repair removes entries of dead processes.
CheckRow check_registry(bool repair);
// Wrapper pid files in the status directory; repair removes dead ones. The
// directory is held open while its files are read and removed, so a link
// swapped in for it meanwhile is never followed; a status directory that is
// itself a link is reported and neither read nor changed.
std::vector<CheckRow> check_wrappers(bool repair);
// Tests only: `hook` is called with the name of each dead wrapper pid file
// just before the repair removes it; an empty one removes the hook. The
// programs never set it. Not for use while another thread runs the doctor.
void set_wrapper_removal_hook_for_testing(
    std::function<void(const std::filesystem::path& name)> hook);
// Runs the six checks in order and counts the statuses. Throws FatalError
// only when the home, owlery or status directory cannot be created.
DoctorOutcome doctor_result(bool repair);

}  // namespace kiv
