// Tests of the shared text rules: UTF-8 validity and repair, white-space
// trimming and decimal parsing.
#include "common/text/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace kiv {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::string r(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kReplacement;
  return out;
}

struct Utf8Case {
  const char* name;
  std::string input;
  std::string lossy;  // expected lossy_utf8(input); equal to input when valid
};

const Utf8Case kUtf8Cases[] = {
    {"empty", "", ""},
    {"ascii", "bob-42", "bob-42"},
    {"two_byte", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"four_byte", "\xF0\x9F\xA6\x89", "\xF0\x9F\xA6\x89"},
    {"largest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"embedded_nul", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"lone_continuation", "a\x80z", "a" + r(1) + "z"},
    {"two_continuations", "\x80\xBF", r(2)},
    {"c0_overlong_lead", "\xC0\xAF", r(2)},
    {"c1_overlong_lead", "\xC1\xBF", r(2)},
    {"e0_overlong", "\xE0\x80\xAF", r(3)},
    {"f0_overlong", "\xF0\x80\x80\xAF", r(4)},
    {"surrogate", "\xED\xA0\x80", r(3)},
    {"above_max", "\xF4\x90\x80\x80", r(4)},
    {"f5_lead", "\xF5\x80", r(2)},
    {"ff_byte", "x\xFFy", "x" + r(1) + "y"},
    {"truncated_two_byte_at_end", "ab\xC3", "ab" + r(1)},
    {"truncated_three_byte_is_one_subpart", "\xE2\x82z", r(1) + "z"},
    {"truncated_four_byte_is_one_subpart", "\xF0\x9F\xA6", r(1)},
    {"subpart_then_valid", "\xF0\x9F\xA6\xE2\x82\xAC", r(1) + "\xE2\x82\xAC"},
    {"lead_then_ascii", "\xC3(", r(1) + "("},
    {"invalid_then_valid_two_byte", "\xE1\x80\xC3\xA9", r(1) + "\xC3\xA9"},
};

TEST(Utf8Test, ValidityAndLossyRepair) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.lossy);
    EXPECT_EQ(lossy_utf8(c.input), c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
  }
}

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  const char* white[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085",
                         "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                         "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                         "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* w : white) {
    std::string ws(w);
    SCOPED_TRACE(::testing::PrintToString(ws));
    EXPECT_EQ(trim_white_space(ws + "hi" + ws), "hi");
    EXPECT_EQ(trim_white_space(ws + ws + "h i" + ws + ws), "h i");
    EXPECT_EQ(trim_white_space(ws), "");
  }
}

TEST(TrimWhiteSpace, KeepsWhatIsNotWhiteSpace) {
  const struct {
    const char* name;
    std::string body;
    std::string trimmed;
  } cases[] = {
      {"inner blanks", "a  b", "a  b"},
      {"zero width space U+200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"mongolian vowel separator U+180E", "\u180Ex", "\u180Ex"},
      {"byte order mark U+FEFF", "\uFEFFx", "\uFEFFx"},
      {"nul", std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"U+2030 beside the range", "\u2030x", "\u2030x"},
      {"U+200B after U+200A", "\u200A\u200Bx", "\u200Bx"},
      {"lone continuation byte", "\x85x\xA0", "\x85x\xA0"},
      {"mixed", " \u3000\tx y\u2029\r\n", "x y"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.body), c.trimmed) << c.name;
  }
}

TEST(ParseDecimal, DigitsUpToTheLargestValue) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::string digits;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"zero", "0", 255, 0},
      {"leading zeros", "0080", 65535, 80},
      {"at the largest", "255", 255, 255},
      {"one above the largest", "256", 255, std::nullopt},
      {"largest 32-bit", "4294967295", kU32, kU32},
      {"one above 32 bits", "4294967296", kU32, std::nullopt},
      {"largest 64-bit", "18446744073709551615", kU64, kU64},
      {"one above 64 bits", "18446744073709551616", kU64, std::nullopt},
      {"long run that would wrap", "99999999999999999999999", kU64, std::nullopt},
      {"digit above a small largest", "5", 0, std::nullopt},
      {"empty", "", 255, std::nullopt},
      {"plus sign", "+1", 255, std::nullopt},
      {"minus sign", "-1", 255, std::nullopt},
      {"blank", " 1", 255, std::nullopt},
      {"other character", "1a", 255, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.digits, c.max), c.value) << c.name;
  }
}

TEST(Iso8601Utc, WholeSecondsInUtc) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  EXPECT_EQ(iso8601_utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(
      iso8601_utc(system_clock::time_point{seconds{951782399}} + std::chrono::milliseconds{999}),
      "2000-02-28T23:59:59Z");
  EXPECT_EQ(iso8601_utc(system_clock::time_point{seconds{951868800}}), "2000-03-01T00:00:00Z");
}

// Only the form iso8601_utc writes reads back, and it reads back to the
// second it was written from.
TEST(ParseIso8601Utc, ReadsWhatIso8601UtcWritesAndNothingElse) {
  using namespace std::chrono;
  for (const auto seconds_since_epoch : {0LL, 951782399LL, 951868800LL, 1797405300LL, -1LL}) {
    SCOPED_TRACE(seconds_since_epoch);
    const system_clock::time_point time{seconds{seconds_since_epoch}};
    EXPECT_EQ(parse_iso8601_utc(iso8601_utc(time)), time);
  }
  const char* refused[] = {
      "",
      "x",
      "2026-12-16T07:15:00",        // no zone
      "2026-12-16T07:15:00+00:00",  // another zone form
      "2026-12-16 07:15:00Z",       // blank for T
      "2026-12-16T07:15:00.5Z",     // fractions
      "2026-13-16T07:15:00Z",       // month 13
      "2026-00-16T07:15:00Z",       // month 0
      "2026-02-29T07:15:00Z",       // no such day
      "2026-12-00T07:15:00Z",       // day 0
      "2026-12-16T24:00:00Z",       // hour 24
      "2026-12-16T07:60:00Z",       // minute 60
      "2026-12-16T07:15:60Z",       // leap second
      "2026-12-16T07:15:+0Z",       // a sign
      "20261216T071500Z",           // the basic form
      "2026-12-16t07:15:00z",       // lower case
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_iso8601_utc(text));
  }
  EXPECT_EQ(parse_iso8601_utc("2024-02-29T23:59:59Z"),
            system_clock::time_point{sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} +
                                     seconds{59}});
}

}  // namespace
}  // namespace kiv
