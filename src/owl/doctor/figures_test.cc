// Tests of the doctor's text rules: the wrapper pid reader and the KB figure.
#include "owl/doctor/figures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kiv::doctor {
namespace {

struct PidCase {
  const char* label;
  std::string text;
  std::optional<std::uint32_t> pid;
};

TEST(ParseWrapperPid, ReadsOnlyUnsignedDecimalsWithinRange) {
  const PidCase cases[] = {
      {"plain", "1234", 1234},
      {"line_feed_after", "7\n", 7},
      {"crlf_and_tabs_around", "\t 42 \r\n", 42},
      {"unicode_spaces_around",
       "\u00a0\u3000\u2028"
       "99\u0085\u2003",
       99},
      {"plus_and_leading_zeros", "+0042", 42},
      {"zero", "0", 0},
      {"largest", "4294967295", 4294967295u},
      {"leading_zeros_then_largest", "0004294967295", 4294967295u},
      {"one_past_largest", "4294967296", std::nullopt},
      {"far_past_largest", "99999999999999999999999", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"minus_zero", "-0", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"digits_then_letters", "12ab", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"empty", "", std::nullopt},
      {"white_space_only", " \n\t", std::nullopt},
      {"plus_alone", "+", std::nullopt},
      {"two_plus_signs", "++5", std::nullopt},
      {"space_after_plus", "+ 5", std::nullopt},
      {"inner_space", "1 2", std::nullopt},
      {"two_lines", "1\n2", std::nullopt},
      {"fullwidth_digits", "\uff11\uff12", std::nullopt},
      {"zero_width_space_is_not_white_space",
       "\u200b"
       "5",
       std::nullopt},
      {"decimal_point", "5.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_wrapper_pid(c.text), c.pid) << c.label;
  }
}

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
