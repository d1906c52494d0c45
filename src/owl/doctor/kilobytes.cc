// The KB figure of a spool's size.
#include "owl/doctor/kilobytes.h"

#include <cmath>
#include <cstdio>

namespace kiv::doctor {

std::string kilobytes_text(std::int64_t total) {
  // Dividing by a power of two is exact in a double for every total below
  // 2^53, and nearbyint rounds half to even in the default rounding mode.
  const double kilobytes = std::nearbyint(static_cast<double>(total) / 1024.0);
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", kilobytes);
  return text;
}

}  // namespace kiv::doctor
