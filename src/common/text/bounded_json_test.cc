// The bounded JSON parser: a table of texts against limits, with the value
// or the refusal (kind and place) each must give.
#include "common/text/bounded_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

// Runs a table of JSON texts through the bounded parser, each with its own limits, and compares
// the outcome with the expected value or refusal. One parameterized body serves the whole table
// and branches on whether the case holds a value. A separate test covers the tree type that does
// not keep key order.
struct BoundedCase;
// Declared before the suite is instantiated so that GoogleTest finds it by argument lookup and
// prints a case by name instead of as raw bytes.
void PrintTo(const BoundedCase& c, std::ostream* out);

struct BoundedCase {
  // Also becomes the test's name suffix, so it must be unique in the table and use only letters
  // and digits.
  const char* name;
  std::string text;
  JsonLimits limits;
  std::optional<std::string> value;  // the compact dump of the value, when taken
  // Read only when `value` is empty.
  JsonError::Kind kind = JsonError::Kind::Syntax;
  std::size_t line = 0;  // where a refusal says it stopped (0: not checked)
  std::size_t column = 0;
};

void PrintTo(const BoundedCase& c, std::ostream* out) { *out << c.name; }

class BoundedJson : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(BoundedJson, TakesWhatFitsAndRefusesTheRest) {
  const BoundedCase& c = GetParam();
  const auto parsed = parse_bounded_json<Json>(c.text, c.limits);
  if (c.value) {
    ASSERT_TRUE(parsed) << parsed.error().message;
    // Comparing dumps also checks key order, since this tree type keeps the order of insertion.
    EXPECT_EQ(parsed->dump(), *c.value);
    return;
  }
  ASSERT_FALSE(parsed) << parsed->dump();
  EXPECT_EQ(parsed.error().kind, c.kind) << parsed.error().message;
  // One place, ours: the library's own tag and count are left out.
  EXPECT_EQ(parsed.error().message.find("json.exception"), std::string::npos)
      << parsed.error().message;
  // The place is checked twice, in the fields and in the message, so the two cannot drift apart.
  if (c.line != 0) {
    EXPECT_EQ(parsed.error().line, c.line) << parsed.error().message;
    EXPECT_EQ(parsed.error().column, c.column) << parsed.error().message;
    EXPECT_NE(parsed.error().message.find("line " + std::to_string(c.line) + ", column " +
                                          std::to_string(c.column)),
              std::string::npos)
        << parsed.error().message;
  }
}

// Depth first, then values. In "[[[1]]]" the third bracket arrives with two containers open, hence
// the refusal at column 3.
constexpr JsonLimits kDepth2{2, 100};
// "[1,2,3,4]" counts the array and four numbers, exactly 5. In the object case the braces, two
// keys and two numbers use up 5, so the key "c" is refused.
constexpr JsonLimits kFiveValues{64, 5};

// Empty braces mean the default limits, so of the million brackets the 65th is refused. In the
// two-line text, `tru` ends at column 10 and the refused byte is the line break at 11. For 1e400
// the place is the number's last digit, as the overflow shows only once the number is read.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundedJson,
    ::testing::Values(
        BoundedCase{"Scalar", "42", {}, "42"},
        BoundedCase{"KeysKeepTheirOrder",
                    R"({"b":1,"a":[true,null,"x"]})",
                    {},
                    R"({"b":1,"a":[true,null,"x"]})"},
        BoundedCase{"WhiteSpaceAround", " \r\n\t{}\n", {}, "{}"},
        BoundedCase{"DuplicateKeyLastStands", R"({"a":1,"a":2})", {}, R"({"a":2})"},
        BoundedCase{"BigUnsigned", "18446744073709551615", {}, "18446744073709551615"},
        BoundedCase{"NestedAtTheDepth", "[{\"a\":1}]", kDepth2, "[{\"a\":1}]"},
        BoundedCase{"NestedOneOverTheDepth", "[[[1]]]", kDepth2, std::nullopt,
                    JsonError::Kind::TooDeep, 1, 3},
        BoundedCase{"DepthCountsObjectsToo", "{\"a\":{\"b\":{}}}", kDepth2, std::nullopt,
                    JsonError::Kind::TooDeep},
        BoundedCase{"SiblingsDoNotAddDepth", "[[1],[2],[3]]", kDepth2, "[[1],[2],[3]]"},
        BoundedCase{"DeepNestingIsRefusedWithoutRecursion",
                    std::string(1'000'000, '['),
                    {},
                    std::nullopt,
                    JsonError::Kind::TooDeep,
                    1,
                    65},
        BoundedCase{"ValuesAtTheBound", "[1,2,3,4]", kFiveValues, "[1,2,3,4]"},
        BoundedCase{"ValuesOneOver", "[1,2,3,4,5]", kFiveValues, std::nullopt,
                    JsonError::Kind::TooManyValues},
        BoundedCase{"KeysCountAsValues", R"({"a":1,"b":2,"c":3})", kFiveValues, std::nullopt,
                    JsonError::Kind::TooManyValues},
        BoundedCase{"SyntaxErrorOnTheSecondLine",
                    "{\n  \"a\": tru\n}",
                    {},
                    std::nullopt,
                    JsonError::Kind::Syntax,
                    2,
                    11},
        BoundedCase{
            "NumberOutOfRange", "{\"n\": 1e400}", {}, std::nullopt, JsonError::Kind::Syntax, 1, 11},
        BoundedCase{"TrailingText", "{} x", {}, std::nullopt, JsonError::Kind::Syntax},
        BoundedCase{"Empty", "", {}, std::nullopt, JsonError::Kind::Syntax},
        BoundedCase{"CommentsAreNotJson", "// hi\n{}", {}, std::nullopt, JsonError::Kind::Syntax}),
    [](const auto& info) { return std::string(info.param.name); });

// nlohmann::json keeps its keys in a sorted map, so "b" then "a" comes back as "a" then "b". This
// also exercises the parser's other explicit instantiation.
TEST(BoundedJsonTypes, TheUnorderedTreeToo) {
  const auto parsed = parse_bounded_json<nlohmann::json>(R"({"b":1,"a":2})", {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace kiv
