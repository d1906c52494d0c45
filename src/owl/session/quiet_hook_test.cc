// The quiet reading of the host's input: what it takes must be what the full
// parser reads, and what it refuses goes the full way.
#include "owl/session/quiet_hook.h"

#include <gtest/gtest.h>

#include <string>

#include "owl/session/hook_json.h"

namespace kiv {
namespace {

// Agreement is checked one way only: what the scanner reads, parse_hook_input() must read alike. A
// refusal is not held against the full parser, since the scanner may refuse valid JSON, such as an
// escaped session id, at no cost but the longer path.
TEST(ScanSessionId, Table) {
  struct Case {
    const char* name;
    std::string input;
    // An empty string is not a refusal: the input was read, and its session id is absent or null.
    std::optional<std::string> session_id;  // nothing: refused
  };
  const Case cases[] = {
      {"plain", R"({"session_id":"abc","cwd":"/x"})", "abc"},
      {"spaces everywhere", " \t\r\n{ \"session_id\" : \"abc\" } \n", "abc"},
      {"empty object", "{}", ""},
      {"null session id", R"({"session_id":null})", ""},
      {"other fields nested",
       R"({"tool_input":{"a":[1,-2.5e+3,true,false,null,{"b":[]},"x\"\u00e9"]},"session_id":"s"})",
       "s"},
      {"escape elsewhere", R"({"prompt":"a\nb\\\/","session_id":"s"})", "s"},
      {"stop hook active", R"({"session_id":"s","stop_hook_active":true})", "s"},
      {"utf8 in a string", "{\"prompt\":\"caf\xC3\xA9\",\"session_id\":\"s\"}", "s"},
      // Refused: the full parser decides.
      {"empty input", "", std::nullopt},
      {"not an object", R"(["session_id","s"])", std::nullopt},
      {"a string", R"("s")", std::nullopt},
      {"trailing text", R"({"session_id":"s"} x)", std::nullopt},
      {"two objects", R"({}{})", std::nullopt},
      {"cut short", R"({"session_id":"s")", std::nullopt},
      {"cut inside nesting", R"({"a":[{"b":1})", std::nullopt},
      {"mismatched close", R"({"a":[1}})", std::nullopt},
      {"trailing comma", R"({"session_id":"s",})", std::nullopt},
      {"trailing comma in array", R"({"a":[1,],"session_id":"s"})", std::nullopt},
      {"missing colon", R"({"session_id" "s"})", std::nullopt},
      {"escaped session id", R"({"session_id":"a\u0062c"})", std::nullopt},
      {"escaped key", R"({"session\u005fid":"s"})", std::nullopt},
      {"duplicate session id", R"({"session_id":"a","session_id":"b"})", std::nullopt},
      {"session id a number", R"({"session_id":7})", std::nullopt},
      {"cwd an object", R"({"session_id":"s","cwd":{}})", std::nullopt},
      {"source a number", R"({"session_id":"s","source":1})", std::nullopt},
      {"stop hook active a string", R"({"session_id":"s","stop_hook_active":"yes"})", std::nullopt},
      {"lone surrogate", R"({"p":"\ud800","session_id":"s"})", std::nullopt},
      {"bad escape", R"({"p":"\x","session_id":"s"})", std::nullopt},
      {"control character in a string", "{\"p\":\"a\x01\",\"session_id\":\"s\"}", std::nullopt},
      {"not utf8", "{\"p\":\"\xC3\",\"session_id\":\"s\"}", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"session_id\":\"s\"}", std::nullopt},
      {"leading zero", R"({"n":01,"session_id":"s"})", std::nullopt},
      {"bare minus", R"({"n":-,"session_id":"s"})", std::nullopt},
      {"fraction without digits", R"({"n":1.,"session_id":"s"})", std::nullopt},
      {"misspelt literal", R"({"n":tru,"session_id":"s"})", std::nullopt},
      {"single quotes", R"({'session_id':'s'})", std::nullopt},
      {"nested 65 deep", "{\"a\":" + std::string(65, '[') + std::string(65, ']') + "}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = scan_session_id(c.input);
    // Must hold before the values are compared, as both optionals are dereferenced below; a
    // mismatch ends the whole table.
    ASSERT_EQ(found.has_value(), c.session_id.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(std::string(*found), *c.session_id) << c.name;
    // Whatever the quiet path takes, the full parser reads the same way.
    const auto parsed = parse_hook_input(c.input);
    ASSERT_TRUE(parsed) << c.name;
    // The full parser, too, must give an empty id for an absent or null field.
    EXPECT_EQ(parsed->session_id, *c.session_id) << c.name;
  }
}

// The outer object is read by scan_session_id() itself and does not count, so the 64 brackets
// bring skip_value() exactly to kMaxDepth and use every bit of its 64-bit container mask; a 65th
// is refused in the table above.
TEST(ScanSessionId, NestingUpToTheBoundIsRead) {
  const std::string deep =
      "{\"a\":" + std::string(64, '[') + std::string(64, ']') + ",\"session_id\":\"s\"}";
  // The id comes after the nested value, so finding it also shows that the scanner closed all 64
  // arrays and stopped right behind them.
  EXPECT_EQ(scan_session_id(deep), std::optional<std::string_view>("s"));
}

}  // namespace
}  // namespace kiv
