// Tests of the "info.json" reader: one row per acceptance rule, with the file
// text as the row, and the readers over real perch files.
#include "common/owlery/info_json.h"

#include <gtest/gtest.h>

#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::HomeTest;
using kiv::testing::info_json_text;
using kiv::testing::write_text;

// The required keys with good values, to build rows from.
#define REQUIRED_BUT_PID R"("owl_id":"o","started":"s","mode":"m","session_id":"i","state":"live")"
// Both macros hold members without the surrounding braces, so a row can join them to other pieces
// by literal concatenation. A row that puts a key in front must end it with its own comma.
// REQUIRED_BUT_PID lets a row spell "pid" its own way or leave it out, while REQUIRED fixes it at
// 42.
#define REQUIRED R"("pid":42,)" REQUIRED_BUT_PID

// Holds the expected pid, parent_pid and state only; the remaining fields are compared in
// EveryFieldIsCarried.
struct AcceptCase {
  const char* name;
  std::string text;
  // Either a number or text. The kind counts as well as the value: "4242" in quotes must come back
  // as the string, not as the number 4242.
  PidValue pid;
  std::optional<std::uint32_t> parent_pid;
  OwlState state;
};

const AcceptCase kAccepted[] = {
    {"full_record", info_json_text("4242", "listener"), 4242u, std::nullopt, OwlState::Listener},
    {"pid_as_text_of_digits", info_json_text(R"("4242")", "live"), std::string("4242"),
     std::nullopt, OwlState::Live},
    {"pid_as_any_text", info_json_text(R"("")", "live"), std::string(""), std::nullopt,
     OwlState::Live},
    {"pid_zero", info_json_text("0", "live"), 0u, std::nullopt, OwlState::Live},
    {"pid_largest", info_json_text("4294967295", "live", "4294967295"), 4294967295u, 4294967295u,
     OwlState::Live},
    {"parent_pid_number", info_json_text("1", "capsule", "7"), 1u, 7u, OwlState::Capsule},
    {"optional_keys_missing", "{" REQUIRED "}", 42u, std::nullopt, OwlState::Live},
    {"keys_in_any_order",
     R"({"state":"psyche","cwd":"/","pid":5,"mode":"m","session_id":"i","started":"s","owl_id":"o"})",
     5u, std::nullopt, OwlState::Psyche},
    {"unknown_key_nested_object", R"({"extra":{"a":[1,{"b":null}],"c":{}},)" REQUIRED "}", 42u,
     std::nullopt, OwlState::Live},
    {"unknown_key_of_every_type",
     R"({"a":-1.5e3,"b":true,"c":null,"d":"x","e":[],"f":[[["deep"]]],)" REQUIRED "}", 42u,
     std::nullopt, OwlState::Live},
    {"unknown_key_twice", R"({"x":1,"x":2,)" REQUIRED "}", 42u, std::nullopt, OwlState::Live},
    {"unknown_key_spelled_like_a_state", R"({"Pid":-1,)" REQUIRED "}", 42u, std::nullopt,
     OwlState::Live},
    {"white_space_around", " \t\r\n{" REQUIRED "} \t\r\n", 42u, std::nullopt, OwlState::Live},
    {"white_space_inside", "{ \"pid\" :\n42 ,\t" REQUIRED_BUT_PID " }", 42u, std::nullopt,
     OwlState::Live},
    {"escaped_key", R"({"p\u0069d":42,)" REQUIRED_BUT_PID "}", 42u, std::nullopt, OwlState::Live},
    {"state_spine", info_json_text("1", "spine"), 1u, std::nullopt, OwlState::Spine},
    {"state_touch", info_json_text("1", "touch"), 1u, std::nullopt, OwlState::Touch},
    {"state_working", info_json_text("1", "working"), 1u, std::nullopt, OwlState::Working},
    {"state_as_one_key_object",
     R"({"owl_id":"o","started":"s","mode":"m","pid":3,"session_id":"i","state":{"working":null}})",
     3u, std::nullopt, OwlState::Working},
    {"array_form", R"(["o","s","m",9,"i","capsule",8,"p","a","/w"])", 9u, 8u, OwlState::Capsule},
    {"array_form_with_nulls", R"(["o","s","m","t","i","live",null,null,null,null])",
     std::string("t"), std::nullopt, OwlState::Live},
    {"array_form_with_state_object", R"(["o","s","m",1,"i",{"touch":null},null,null,null,null])",
     1u, std::nullopt, OwlState::Touch},
};

// Runs each row through the parser and compares the three fields that the table describes. The two
// traces put the row's name and text into any failure message.
TEST(InfoJsonTest, AcceptedTexts) {
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.text);
    const auto record = parse_info_json(c.text);
    // The lines below dereference the record, so an empty one must stop here. ASSERT leaves the
    // whole test, so rows after a refused one do not run; a wrong field only marks a failure and
    // the loop goes on.
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->pid, c.pid);
    EXPECT_EQ(record->parent_pid, c.parent_pid);
    EXPECT_EQ(record->state, c.state);
  }
}

// Gives each field its own value, so that a field filled from another field's key would show up.
// The text also checks that escapes inside strings are decoded.
TEST(InfoJsonTest, EveryFieldIsCarried) {
  const auto record = parse_info_json(
      R"({"owl_id":"bob","started":"2026-01-01T00:00:00Z","mode":"tcp","pid":"p",)"
      R"("session_id":"s\n\u00e9","state":"listener","parent_pid":3,"parent_id":"pa",)"
      R"("agent_id":"ag","cwd":"C:\\w"})");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->owl_id, "bob");
  EXPECT_EQ(record->started, "2026-01-01T00:00:00Z");
  EXPECT_EQ(record->mode, "tcp");
  // The expected side is built as a PidValue holding a string, so a pid stored as a number would
  // not compare equal.
  EXPECT_EQ(record->pid, PidValue(std::string("p")));
  EXPECT_EQ(record->session_id, "s\n\xC3\xA9");
  EXPECT_EQ(record->state, OwlState::Listener);
  // Comparing an optional with a plain value also checks presence, since an empty optional equals
  // no value.
  EXPECT_EQ(record->parent_pid, 3u);
  EXPECT_EQ(record->parent_id, "pa");
  EXPECT_EQ(record->agent_id, "ag");
  // The raw string in the input holds two backslashes, a JSON escape for one. The expected literal
  // is an ordinary C++ string, so its two backslashes also mean one.
  EXPECT_EQ(record->cwd, "C:\\w");
}

// Null must be told apart from an empty string or a zero: each optional field has to come back
// without a value. The optional_keys_missing row checks the same for a parent_pid key that is
// absent.
TEST(InfoJsonTest, NullOptionalsGiveNoValue) {
  const auto record = parse_info_json(info_json_text("1", "live"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->parent_pid, std::nullopt);
  EXPECT_EQ(record->parent_id, std::nullopt);
  EXPECT_EQ(record->agent_id, std::nullopt);
  EXPECT_EQ(record->cwd, std::nullopt);
}

// Needs no expected fields, because a refused text yields no record at all, not a partly filled
// one.
struct RejectCase {
  const char* name;
  // A std::string and not a character pointer, because some rows hold a NUL byte and would
  // otherwise lose it and the text behind it.
  std::string text;
};

// Numbers are judged by spelling as well as by value: 4e2 equals 400 and 42.0 equals 42, yet both
// are refused as pids. The range rows sit one past a limit, 4294967296 being 2^32 and
// 18446744073709551616 being 2^64. A repeated record key is refused even when both values agree,
// as with "live" twice. Rows with a NUL add it through std::string(1, '\0'), since building a
// string from a literal stops at the first NUL. The raw control character comes from an ordinary
// literal because raw strings do not process \x01.
const RejectCase kRejected[] = {
    // A table key twice.
    {"pid_twice", R"({"pid":1,)" REQUIRED "}"},
    {"state_twice", R"({"state":"live",)" REQUIRED "}"},
    {"optional_twice", R"({"cwd":null,"cwd":null,)" REQUIRED "}"},
    // Byte-order mark.
    {"byte_order_mark", "\xEF\xBB\xBF{" REQUIRED "}"},
    // Numbers in "pid".
    {"pid_fraction", info_json_text("42.0", "live")},
    {"pid_exponent", info_json_text("4e2", "live")},
    {"pid_upper_exponent", info_json_text("1E2", "live")},
    {"pid_minus", info_json_text("-1", "live")},
    {"pid_minus_zero", info_json_text("-0", "live")},
    {"pid_above_32_bits", info_json_text("4294967296", "live")},
    {"pid_above_64_bits", info_json_text("18446744073709551616", "live")},
    {"pid_leading_zero", info_json_text("042", "live")},
    {"pid_plus", info_json_text("+1", "live")},
    {"pid_of_400_digits", info_json_text(std::string(400, '9'), "live")},
    {"pid_zeros_then_digit", info_json_text("00000000001", "live")},
    {"pid_above_double", info_json_text("1e400", "live")},
    {"parent_pid_of_400_digits", info_json_text("1", "live", std::string(400, '1'))},
    {"parent_pid_below_double", info_json_text("1", "live", "-1e999")},
    // Numbers in "parent_pid".
    {"parent_pid_fraction", info_json_text("1", "live", "7.5")},
    {"parent_pid_exponent", info_json_text("1", "live", "7e0")},
    {"parent_pid_minus", info_json_text("1", "live", "-7")},
    {"parent_pid_above_32_bits", info_json_text("1", "live", "4294967296")},
    // Wrong types.
    {"pid_null", info_json_text("null", "live")},
    {"pid_true", info_json_text("true", "live")},
    {"pid_array", info_json_text("[42]", "live")},
    {"pid_object", info_json_text(R"({"n":42})", "live")},
    {"parent_pid_text", info_json_text("1", "live", R"("7")")},
    {"parent_pid_false", info_json_text("1", "live", "false")},
    {"owl_id_number",
     R"({"owl_id":1,"started":"s","mode":"m","pid":1,"session_id":"i","state":"live"})"},
    {"started_null",
     R"({"owl_id":"o","started":null,"mode":"m","pid":1,"session_id":"i","state":"live"})"},
    {"mode_boolean",
     R"({"owl_id":"o","started":"s","mode":true,"pid":1,"session_id":"i","state":"live"})"},
    {"session_id_array",
     R"({"owl_id":"o","started":"s","mode":"m","pid":1,"session_id":["i"],"state":"live"})"},
    {"state_number",
     R"({"owl_id":"o","started":"s","mode":"m","pid":1,"session_id":"i","state":1})"},
    {"state_null",
     R"({"owl_id":"o","started":"s","mode":"m","pid":1,"session_id":"i","state":null})"},
    {"parent_id_number", R"({"parent_id":5,)" REQUIRED "}"},
    {"agent_id_object", R"({"agent_id":{},)" REQUIRED "}"},
    {"cwd_boolean", R"({"cwd":true,)" REQUIRED "}"},
    // Missing required keys.
    {"owl_id_missing", R"({"started":"s","mode":"m","pid":1,"session_id":"i","state":"live"})"},
    {"started_missing", R"({"owl_id":"o","mode":"m","pid":1,"session_id":"i","state":"live"})"},
    {"mode_missing", R"({"owl_id":"o","started":"s","pid":1,"session_id":"i","state":"live"})"},
    {"pid_missing", "{" REQUIRED_BUT_PID "}"},
    {"session_id_missing", R"({"owl_id":"o","started":"s","mode":"m","pid":1,"state":"live"})"},
    {"state_missing", R"({"owl_id":"o","started":"s","mode":"m","pid":1,"session_id":"i"})"},
    {"empty_object", "{}"},
    // States.
    {"state_capitalised", info_json_text("1", "Live")},
    {"state_upper_case", info_json_text("1", "LIVE")},
    {"state_unknown", info_json_text("1", "sleeping")},
    {"state_padded", info_json_text("1", " live")},
    {"state_object_capitalised", R"(["o","s","m",1,"i",{"Live":null},null,null,null,null])"},
    {"state_object_value_not_null", R"(["o","s","m",1,"i",{"live":1},null,null,null,null])"},
    {"state_object_two_keys",
     R"(["o","s","m",1,"i",{"live":null,"spine":null},null,null,null,null])"},
    {"state_object_empty", R"(["o","s","m",1,"i",{},null,null,null,null])"},
    {"state_object_nested", R"(["o","s","m",1,"i",{"live":{}},null,null,null,null])"},
    {"state_array", R"(["o","s","m",1,"i",["live"],null,null,null,null])"},
    // Trailing text.
    {"trailing_letter", "{" REQUIRED "} x"},
    {"trailing_second_object", "{" REQUIRED "}{}"},
    {"trailing_comma", "{" REQUIRED "},"},
    {"trailing_form_feed", "{" REQUIRED "}\f"},
    {"trailing_nul", std::string("{" REQUIRED "}") + std::string(1, '\0')},
    {"nul_then_text", std::string("{" REQUIRED "}") + std::string(1, '\0') + "garbage"},
    {"trailing_comment", "{" REQUIRED "}//"},
    {"leading_text", "x{" REQUIRED "}"},
    // The array form.
    {"array_of_nine", R"(["o","s","m",1,"i","live",null,null,null])"},
    {"array_of_eleven", R"(["o","s","m",1,"i","live",null,null,null,null,null])"},
    {"array_with_required_null", R"(["o",null,"m",1,"i","live",null,null,null,null])"},
    {"array_with_wrong_type", R"(["o","s","m",1,"i","live","7",null,null,null])"},
    {"array_with_nested_array", R"(["o","s","m",[1],"i","live",null,null,null,null])"},
    {"empty_array", "[]"},
    // Not an object or array, or not JSON.
    {"empty_text", ""},
    {"white_space_only", " \n"},
    {"top_level_string", R"("live")"},
    {"top_level_number", "42"},
    {"top_level_null", "null"},
    {"object_trailing_comma", "{" REQUIRED ",}"},
    {"unknown_value_malformed", R"({"x":[1,],)" REQUIRED "}"},
    {"single_quotes", "{'pid':1}"},
    {"comment_inside", "{/*c*/" REQUIRED "}"},
    {"raw_control_character", R"({"cwd":")"
                              "\x01"
                              R"(",)" REQUIRED "}"},
    {"bad_escape", R"({"cwd":"\q",)" REQUIRED "}"},
    {"lone_surrogate_escape", R"({"cwd":"\ud800",)" REQUIRED "}"},
    {"invalid_utf8_in_string", "{\"cwd\":\"\xFF\"," REQUIRED "}"},
    {"unterminated", "{" REQUIRED},
};

// Expects no record for each row, whichever rule the text breaks; the parser's result does not say
// which one it was.
TEST(InfoJsonTest, RejectedTexts) {
  for (const auto& c : kRejected) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.text);
    // Nothing is dereferenced here, so EXPECT is enough and one wrongly accepted row does not hide
    // the rows after it.
    EXPECT_EQ(parse_info_json(c.text), std::nullopt);
  }
}

// `text` (an object) with `"extra": value` as its first, or else last, key.
std::string with_extra_key(const std::string& text, const std::string& value, bool first) {
  // Drops the opening brace and writes a new one before the extra key: {"pid":1} with value 5
  // becomes {"extra":5,"pid":1}. The comma is added without a check, so `text` must hold at least
  // one key and start with its brace.
  if (first) return "{\"extra\":" + value + "," + text.substr(1);
  // Cuts at the last closing brace, which is the object's own, and puts it back after the extra
  // key: {"pid":1} becomes {"pid":1,"extra":5}.
  return text.substr(0, text.rfind('}')) + ",\"extra\":" + value + "}";
}

// Values the grammar allows that nobody needs converted: the record must
// come out the same with and without them under an unknown key.
TEST(InfoJsonTest, SkippedValuesAreCheckedNeverConverted) {
  // At 10000 levels, a skipper that calls itself once per level would need stack space in
  // proportion to the depth of the file.
  const std::string deep_arrays = std::string(10000, '[') + std::string(10000, ']');
  std::string deep_objects;
  // Builds {"a":{"a":... with the closing braces added below. The innermost value is 1e400, beyond
  // the range of a double, so depth and an unconvertible number are tested together.
  for (int i = 0; i < 10000; ++i) deep_objects += "{\"a\":";
  deep_objects += "1e400" + std::string(10000, '}');
  const struct {
    const char* name;
    std::string value;
  } values[] = {
      {"number_above_double", "1e400"},
      {"negative_number_above_double", "-1e999"},
      {"exponent_of_many_digits", "1.5E+99999999999999999999"},
      {"tiny_number", "-0.0e-99999"},
      {"integer_of_400_digits", std::string(400, '9')},
      {"lone_high_surrogate", R"("\ud800")"},
      {"surrogates_in_the_wrong_order", R"("\udc00\ud800")"},
      {"odd_values_nested", R"({"a":[1e400,"\uDFFF",-1E-400],"\ud800":{}})"},
      {"arrays_10000_deep", deep_arrays},
      {"objects_10000_deep", deep_objects},
      {"empty_array", "[]"},
      {"empty_object", "{}"},
      {"null", "null"},
  };
  // Two different records, one with a numeric pid and a parent, the other with a text pid and
  // another state, so that the comparison covers both kinds of PidValue.
  const std::string bases[] = {info_json_text("42", "live", "7"),
                               info_json_text(R"("p")", "working")};
  for (const auto& base : bases) {
    const auto expected = parse_info_json(base);
    // Without this check, a base that failed to parse would give nullopt on both sides below and
    // every row would pass.
    ASSERT_TRUE(expected.has_value());
    for (const auto& v : values) {
      // In first place, the skip must stop exactly at the comma for the later keys to be read. In
      // last place, it must leave the object's closing brace for the parser to find.
      for (bool first : {true, false}) {
        // Traces the name and place but not the text, which for the deep rows is tens of thousands
        // of characters long.
        SCOPED_TRACE(std::string(v.name) + (first ? " first" : " last"));
        EXPECT_EQ(parse_info_json(with_extra_key(base, v.value, first)), expected);
      }
    }
  }
}

// Values under an unknown key that break the grammar make the file
// unreadable, however deep they lie.
TEST(InfoJsonTest, MalformedSkippedValuesAreRefused) {
  // Each value goes into the file as it stands, so a row may break the text around it too. The
  // unterminated string, for one, runs on to the next quote in the base, and the parse fails on
  // what follows.
  const struct {
    const char* name;
    std::string value;
  } values[] = {
      {"lone_minus", "-"},
      {"leading_zero", "01"},
      {"fraction_without_digits", "1."},
      {"fraction_without_integer", ".5"},
      {"exponent_without_digits", "1e"},
      {"exponent_sign_only", "1e+"},
      {"plus_sign", "+1"},
      {"infinity", "Infinity"},
      {"short_unicode_escape", R"("\u12")"},
      {"unicode_escape_not_hex", R"("\u12g4")"},
      {"bad_escape", R"("\x")"},
      {"raw_tab_in_string", "\"a\tb\""},
      {"unterminated_string", R"("abc)"},
      {"misspelled_literal", "tru"},
      {"array_without_comma", "[1 2]"},
      {"array_trailing_comma", "[1,]"},
      {"object_without_value", R"({"a"})"},
      {"object_key_not_string", "{1:2}"},
      {"object_trailing_comma", R"({"a":1,})"},
      {"unclosed_deep", std::string(100, '[')},
      {"mismatched_close", "[{]}"},
      {"nothing", ""},
  };
  const std::string base = info_json_text("42", "live");
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    // The value stands directly under the unknown key, with good keys after it. The empty row
    // "nothing" gives "extra":, here, a key without a value.
    EXPECT_EQ(parse_info_json(with_extra_key(base, v.value, true)), std::nullopt);
    // The same value again, now inside an array in an object and in last place: 01 becomes
    // {"k":[0,01]}. This shows that the grammar is checked inside skipped containers and not just
    // at their outer level.
    EXPECT_EQ(parse_info_json(with_extra_key(base, R"({"k":[0,)" + v.value + "]}", false)),
              std::nullopt);
  }
}

// The record's text fields hold UTF-8: an escaped surrogate pair becomes its
// character, and half a pair makes the file unreadable.
TEST(InfoJsonTest, SurrogatesInReadFields) {
  // The pair joins to one code point: D83D gives 3D, DE00 gives 200, and 10000 + 3D * 400 + 200 =
  // 1F600 in hex. In UTF-8 that is the four bytes F0 9F 98 80 expected below.
  const auto paired = parse_info_json(R"({"cwd":"\ud83d\ude00",)" REQUIRED "}");
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->cwd, "\xF0\x9F\x98\x80");
  const std::string refused[] = {
      R"({"cwd":"\ud800",)" REQUIRED "}",
      R"({"cwd":"\udc00\ud800",)" REQUIRED "}",
      R"({"cwd":"\ud800\ud800",)" REQUIRED "}",
      R"({"cwd":"\ud800a",)" REQUIRED "}",
      R"({"owl_id":"\udfff","started":"s","mode":"m","pid":1,"session_id":"i","state":"live"})",
      info_json_text(R"("\ud800")", "live"),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_info_json(text), std::nullopt);
  }
  // A key outside the table is skipped however it is spelled.
  EXPECT_EQ(parse_info_json(R"({"\ud800":1,"\udc00p\u0069d":2,)" REQUIRED "}"),
            parse_info_json("{" REQUIRED "}"));
}

// Checks the mapping in both directions, so that a state written by name is read back as the same
// state.
TEST(InfoJsonTest, StateNames) {
  // The list is written by hand and does not follow the enum, so a new state is tested only once
  // it has a row here.
  const std::pair<OwlState, const char*> names[] = {
      {OwlState::Listener, "listener"}, {OwlState::Capsule, "capsule"}, {OwlState::Live, "live"},
      {OwlState::Psyche, "psyche"},     {OwlState::Spine, "spine"},     {OwlState::Touch, "touch"},
      {OwlState::Working, "working"},
  };
  for (const auto& [state, name] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(state_name(state), name);
    const auto record = parse_info_json(info_json_text("1", name));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, state);
  }
}

// The three readers over a perch file. `content` nullopt: no "info.json".
struct ReaderCase {
  // Also used as the perch's name, so it must be a valid perch name, and a repeated one would
  // point two rows at the same perch.
  const char* name;
  std::optional<std::string> content;
  // Whether the whole record can be read. It tells apart two reasons for an empty pid: a refused
  // file, or a good record whose pid is text.
  bool record;
  // Set only for a numeric pid. The text "4242" gives no value, although its digits would convert.
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> parent_pid;
};

// `text` followed by spaces up to `size` bytes.
std::string padded_to(std::string text, std::size_t size) {
  // resize cuts as well as pads, so `text` has to be shorter than `size` for the record to
  // survive. Trailing spaces are valid JSON white space, which leaves the file's size as the only
  // reason to refuse the padded row.
  text.resize(size, ' ');
  return text;
}

// Supplies home_, the temporary home in which these tests make their perches.
class InfoJsonFileTest : public HomeTest {};

TEST_F(InfoJsonFileTest, Readers) {
  // One bad field empties all three results: pid_too_big has a good parent_pid of 5, yet
  // read_parent_pid gives nothing, because the record as a whole is refused. The half_written row
  // keeps the first 40 bytes, as a reader might see during a write.
  const ReaderCase cases[] = {
      {"pid_and_null_parent", info_json_text("4242", "live"), true, 4242u, std::nullopt},
      {"pid_text", info_json_text(R"("4242")", "live"), true, std::nullopt, std::nullopt},
      {"pid_text_with_parent", info_json_text(R"("x")", "live", "77"), true, std::nullopt, 77u},
      {"pid_zero", info_json_text("0", "live"), true, 0u, std::nullopt},
      {"pid_too_big", info_json_text("4294967296", "live", "5"), false, std::nullopt, std::nullopt},
      {"pid_negative", info_json_text("-1", "live"), false, std::nullopt, std::nullopt},
      {"pid_fraction", info_json_text("42.0", "live"), false, std::nullopt, std::nullopt},
      {"not_utf8_outside_strings", info_json_text("1", "live") + " \xFF", false, std::nullopt,
       std::nullopt},
      {"half_written", info_json_text("1", "live").substr(0, 40), false, std::nullopt,
       std::nullopt},
      {"no_file", std::nullopt, false, std::nullopt, std::nullopt},
      // Blank space after the record brings the file to the limit, or one
      // byte past it.
      {"at_the_size_limit", padded_to(info_json_text("9", "live"), kMaxInfoJsonBytes), true, 9u,
       std::nullopt},
      {"over_the_size_limit", padded_to(info_json_text("9", "live"), kMaxInfoJsonBytes + 1), false,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PerchBuilder perch(home_.owlery(), c.name);
    // The no_file row skips this step, so its perch has no "info.json" for the readers to find.
    if (c.content) perch.info(*c.content);
    // The three readers are called separately on the same perch, so each one's handling of a
    // missing, refused or oversized file is checked.
    EXPECT_EQ(read_info_json(perch.perch()).has_value(), c.record);
    EXPECT_EQ(read_pid(perch.perch()), c.pid);
    EXPECT_EQ(read_parent_pid(perch.perch()), c.parent_pid);
  }
}

TEST_F(InfoJsonFileTest, MissingPerchOrDirectoryInPlaceOfTheFile) {
  // Only the path is formed; the directory is not made. Each reader must answer with no value
  // instead of throwing.
  const auto missing = home_.owlery() / "nobody";
  EXPECT_EQ(read_info_json(testing::perch_at(missing)), std::nullopt);
  EXPECT_EQ(read_pid(testing::perch_at(missing)), std::nullopt);
  EXPECT_EQ(read_parent_pid(testing::perch_at(missing)), std::nullopt);
  const auto perch = home_.make_perch("odd");
  // The path exists but cannot be read as a file, so a reader that tested only for existence would
  // go wrong here.
  fs::create_directory(perch / "info.json");
  EXPECT_EQ(read_info_json(testing::perch_at(perch)), std::nullopt);
}

}  // namespace
}  // namespace kiv
