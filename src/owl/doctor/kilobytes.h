// A spool's size as the doctor writes it.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::doctor {

// `total` bytes divided by 1024, rounded to the nearest whole number with an
// exact half going to the even neighbour, written with no decimal places
// ("0" for 512, "2" for 1536, "586" for 600000).
std::string kilobytes_text(std::int64_t total);

}  // namespace kiv::doctor
