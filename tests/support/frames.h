// The wire form of one message, written out by hand so that tests check the
// program's encoder against an independent one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::testing {

// The 4-byte big-endian length of `text`, then `text`.
inline std::string frame_bytes(std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  bytes += text;
  return bytes;
}

}  // namespace kiv::testing
