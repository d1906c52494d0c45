// Tests of UTF-8 validation and the lossy repair of names and text.
#include "common/platform/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::platform {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string input;
  std::string lossy;  // expected lossy_utf8(input); equal to input when valid
};

std::string r(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kReplacement;
  return out;
}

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

TEST(FileNamesTest, NamesRoundTripThroughUtf8) {
  const std::string names[] = {"bob", "caf\xC3\xA9", "\xF0\x9F\xA6\x89 owl", "a b"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto path = path_from_utf8(name);
    EXPECT_EQ(lossy_name(path), name);
    EXPECT_EQ(display_path(path), name);
  }
}

TEST(FileNamesTest, InvalidNativeNameComesOutRepaired) {
  const std::filesystem::path name(std::string("owl\xFF\xC3"));
  EXPECT_EQ(lossy_name(name), "owl" + r(2));
}

TEST(FileNamesTest, WholePathKeepsItsSeparators) {
  const auto path = path_from_utf8("/tmp/caf\xC3\xA9/owl");
  EXPECT_EQ(path.filename(), path_from_utf8("owl"));
  EXPECT_EQ(display_path(path), "/tmp/caf\xC3\xA9/owl");
}

}  // namespace
}  // namespace kiv::platform
