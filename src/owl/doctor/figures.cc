// The doctor's small text rules.
#include "owl/doctor/figures.h"

#include <cmath>
#include <cstdio>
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

std::string kilobytes_text(std::int64_t total) {
  // Dividing by a power of two is exact in a double for every total below
  // 2^53, and nearbyint rounds half to even in the default rounding mode.
  const double kilobytes = std::nearbyint(static_cast<double>(total) / 1024.0);
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", kilobytes);
  return text;
}

bool is_gone(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace kiv::doctor
