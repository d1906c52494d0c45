// What the fuzz targets share: a property check that aborts when it fails,
// which libFuzzer and the replay tests alike report as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kiv::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kiv::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::kiv::fuzz::property_failed(#condition, __FILE__, __LINE__))
