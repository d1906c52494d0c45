// Where a process stands against a moment, as each system learns it
// (process_posix.cc, process_windows.cc), and the one rule that turns it
// into process_started_by's answer (process.cc).
#pragma once

#include "common/platform/process.h"

namespace kiv::platform::process_system {

// A process against the latest start a record allows.
enum class StartOrder {
  InTime,   // it runs and started no later than the moment
  Later,    // it runs and started after the moment
  Ended,    // it has ended or no process bears the id
  Unknown,  // it runs, but its start time cannot be learnt
};

// process_started_by's answer for `order`.
bool started_by(StartOrder order, UnknownStart unknown);

}  // namespace kiv::platform::process_system
