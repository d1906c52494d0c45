// Tests of the KB figure of a spool's size.
#include "owl/doctor/kilobytes.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kiv::doctor {
namespace {

struct KilobyteCase {
  const char* label;
  std::int64_t total;
  const char* text;
};

TEST(KilobytesText, RoundsHalfToEven) {
  const KilobyteCase cases[] = {
      {"zero", 0, "0"},
      {"just_below_half", 511, "0"},
      {"half_goes_to_even_zero", 512, "0"},
      {"just_above_half", 513, "1"},
      {"one", 1024, "1"},
      {"one_and_a_half_goes_to_two", 1536, "2"},
      {"two_and_a_half_goes_to_two", 2560, "2"},
      {"three_and_a_half_goes_to_four", 3584, "4"},
      {"limit", 512000, "500"},
      {"just_past_limit", 512001, "500"},
      {"five_hundred_and_a_half", 512512, "500"},
      {"five_hundred_one_and_a_half", 513536, "502"},
      {"six_hundred_thousand", 600000, "586"},
      {"large", std::int64_t{1} << 50, "1099511627776"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kilobytes_text(c.total), c.text) << c.label;
  }
}

}  // namespace
}  // namespace kiv::doctor
