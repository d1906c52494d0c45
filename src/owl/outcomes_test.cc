// The JSON texts of the outcome records, byte for byte.
#include "owl/outcomes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kiv {
namespace {

struct TextCase {
  const char* name;
  std::string json;
  std::string expected;
};

// The complete texts of the records that the verification program builds,
// and the edge forms around them.
TEST(OutcomeJson, CompleteTexts) {
  ListOutcome list;
  list.online.push_back(AgentEntry{"agent1", 3, "listener", true, false});
  DoctorOutcome doctor;
  doctor.checks.push_back(DoctorCheck{"test-check", "pass", "all good"});
  doctor.pass_count = 1;
  ListOutcome max_pending;
  max_pending.offline.push_back(
      AgentEntry{"a", std::numeric_limits<std::uint64_t>::max(), "unknown", false, true});
  DoctorOutcome max_counts;
  max_counts.pass_count = std::numeric_limits<std::uint32_t>::max();

  const TextCase cases[] = {
      {"send", to_json(SendOutcome{"test", SendStatus::NoPerch, false}),
       R"({"target":"test","status":"no_perch","queued":false})"},
      {"send_queued", to_json(SendOutcome{"bob", SendStatus::Queued, true}),
       R"({"target":"bob","status":"queued","queued":true})"},
      {"ring_absent_reply", to_json(RingOutcome{"target", RingStatus::Queued, std::nullopt}),
       R"({"target":"target","status":"queued","reply":null})"},
      {"ring_empty_reply", to_json(RingOutcome{"t", RingStatus::SentAndReplied, ""}),
       R"({"target":"t","status":"sent_and_replied","reply":""})"},
      {"whoami", to_json(WhoamiOutcome{"test-agent", true}),
       R"({"owl_id":"test-agent","is_live":true})"},
      {"list", to_json(list),
       R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],"offline":[]})"},
      {"list_empty", to_json(ListOutcome{}), R"({"online":[],"offline":[]})"},
      {"list_max_pending", to_json(max_pending),
       R"({"online":[],"offline":[{"id":"a","pending":18446744073709551615,"state":"unknown","online":false,"is_live":true}]})"},
      {"stop", to_json(StopOutcome{{"agent1"}, StopMode::Single}),
       R"({"stopped":["agent1"],"mode":"single"})"},
      {"stop_all_empty", to_json(StopOutcome{{}, StopMode::All}), R"({"stopped":[],"mode":"all"})"},
      {"doctor", to_json(doctor),
       R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})"},
      {"doctor_empty", to_json(DoctorOutcome{}),
       R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})"},
      {"doctor_max_count", to_json(max_counts),
       R"({"checks":[],"pass_count":4294967295,"warn_count":0,"fail_count":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.json, c.expected) << c.name;
  }
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string written;  // as it stands between the quotes
};

// The string rule: quote and backslash escaped, five short control escapes,
// other control characters as lower-case \u00xx, everything else raw;
// bytes that are not UTF-8 become U+FFFD.
TEST(OutcomeJson, StringEscaping) {
  const EscapeCase cases[] = {
      {"plain", "bob", "bob"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"solidus_raw", "a/b", "a/b"},
      {"backspace", "\b", "\\b"},
      {"tab", "\t", "\\t"},
      {"line_feed", "\n", "\\n"},
      {"form_feed", "\f", "\\f"},
      {"carriage_return", "\r", "\\r"},
      {"nul", std::string(1, '\0'), "\\u0000"},
      {"x01", "\x01", "\\u0001"},
      {"vertical_tab", "\x0b", "\\u000b"},
      {"x1f", "\x1f", "\\u001f"},
      {"delete_raw", "\x7f", "\x7f"},
      {"space_raw", " ", " "},
      {"non_ascii_raw", "h\xc3\xa9ron \xe2\x82\xac \xf0\x9f\xa6\x89",
       "h\xc3\xa9ron \xe2\x82\xac \xf0\x9f\xa6\x89"},
      {"invalid_byte",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated_sequence", "a\xc3", "a\xef\xbf\xbd"},
      {"lone_continuation", "\x80z", "\xef\xbf\xbdz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(SendOutcome{c.text, SendStatus::Sent, false}),
              "{\"target\":\"" + c.written + "\",\"status\":\"sent\",\"queued\":false}")
        << c.name;
    EXPECT_EQ(to_json(DoctorCheck{"n", "warn", c.text}),
              "{\"name\":\"n\",\"status\":\"warn\",\"detail\":\"" + c.written + "\"}")
        << c.name;
  }
}

TEST(OutcomeJson, EnumerationNames) {
  EXPECT_EQ(json_name(SendStatus::Sent), "sent");
  EXPECT_EQ(json_name(SendStatus::Queued), "queued");
  EXPECT_EQ(json_name(SendStatus::NoPerch), "no_perch");
  EXPECT_EQ(json_name(SendStatus::EmptyMessage), "empty_message");
  EXPECT_EQ(json_name(RingStatus::SentAndReplied), "sent_and_replied");
  EXPECT_EQ(json_name(RingStatus::Queued), "queued");
  EXPECT_EQ(json_name(RingStatus::NoPerch), "no_perch");
  EXPECT_EQ(json_name(RingStatus::EmptyMessage), "empty_message");
  EXPECT_EQ(json_name(StopMode::Single), "single");
  EXPECT_EQ(json_name(StopMode::All), "all");
}

}  // namespace
}  // namespace kiv
