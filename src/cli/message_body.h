// The message a command sends: BODY as given, or "-" for all of standard
// input, checked against the one size limit and for UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv::cli {

// Why a message was refused: `usage` for a wrong command line (too long, not
// UTF-8), else a failure (standard input unreadable).
struct BodyRefusal {
  std::string text;
  bool usage = true;
};

// `body`, or for "-" everything on standard input (read up to one byte past
// the limit, never held whole beyond it; on a terminal, a line on standard
// error naming `command` says so first). Refused when longer than
// kMaxBodyBytes or not UTF-8.
Result<std::string, BodyRefusal> message_body(const std::string& body, std::string_view command);

}  // namespace kiv::cli
