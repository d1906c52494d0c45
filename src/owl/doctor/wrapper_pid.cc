// The wrapper pid file's number.
#include "owl/doctor/wrapper_pid.h"

#include <limits>

#include "common/text/text.h"

namespace kiv::doctor {

std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text) {
  std::string_view digits = trim_white_space(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto value = parse_decimal(digits, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace kiv::doctor
