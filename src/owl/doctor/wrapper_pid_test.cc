// Tests of the wrapper pid file's number.
#include "owl/doctor/wrapper_pid.h"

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

}  // namespace
}  // namespace kiv::doctor
