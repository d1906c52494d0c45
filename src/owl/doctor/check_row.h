// One row of a doctor's check, as the check produces it.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

enum class CheckStatus { Pass, Warn, Fail };

// "pass", "warn", "fail".
std::string_view status_text(CheckStatus status);

// One row as a check produces it.
struct CheckRow {
  std::string name;
  std::string detail;
  CheckStatus status = CheckStatus::Pass;
};

}  // namespace kiv
