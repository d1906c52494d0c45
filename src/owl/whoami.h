// The whoami command: which owl the calling session is, and whether that
// owl is live. Reads the environment, the session cache and the perch's
// files; writes nothing (beyond making the home and owlery when missing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "owl/outcomes.h"

namespace kiv {

// The owl id from `session_id` through the session cache when given, else
// from the OWL variable; is_live by the liveness rule. An error text saying
// how to get an identity when there is none (no cache line for the session,
// OWL unset or empty), or when the id found is not a valid owl id. Throws
// FatalError when the home or owlery cannot be created.
Result<WhoamiOutcome> whoami_result(std::optional<std::string_view> session_id);

// Who the calling session is, as a sender: OWL when set (returned as it is,
// for the sender rule to judge), else the owl that the session cache maps
// CLAUDE_CODE_SESSION_ID to (the host sets it for its hooks and tools);
// empty when neither names one. Creates nothing.
std::string session_sender();

}  // namespace kiv
