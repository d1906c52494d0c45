// The owl program's text for a person, from records built here.
#include "cli/format.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kiv::cli {
namespace {

// Feeds hand-built records to the functions that word the owl program's output and compares the
// whole text, so a change in spacing or wording fails a case. The tests are mostly tables of named
// cases, and the name is printed when a case fails. A rule that runs through them is that control
// characters from stored text come out as '?', while other Unicode characters are kept. No files,
// environment or terminal are involved: what would come from them is passed in as arguments.
TEST(Printable, MakesEveryTextSafeForATerminal) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
    // Counted in terminal columns, not bytes: the accented word below has 5 bytes and takes 3
    // columns.
    std::size_t width;
  };
  // C2 9B encodes the control character U+009B and becomes a single '?', while C2 A0 has the same
  // first byte but encodes a printable space and stays. The lone FF is not UTF-8 and becomes
  // U+FFFD, bytes EF BF BD. Some literals are split before "b" because b is a hex digit and would
  // be read as part of the escape. Of an escape sequence just the ESC byte is replaced, which
  // already makes it harmless text: '?' plus the 7 characters "[31mred" gives width 8.
  const std::vector<Case> cases = {
      {"plain", "alpha-1", "alpha-1", 7},
      {"non_ascii_kept", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 3},
      {"line_break_and_tab", "a\nb\tc", "a?b?c", 5},
      {"escape_sequence", "\x1b[31mred", "?[31mred", 8},
      {"delete", "a\x7f", "a?", 2},
      {"c1_control",
       "a\xC2\x9B"
       "b",
       "a?b", 3},
      {"no_break_space_kept",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b",
       3},
      {"invalid_utf8",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       3},
      {"empty", "", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << c.name;
    // Measures the text as shown, since replacing bytes can change the width.
    EXPECT_EQ(display_width(printable(c.text)), c.width) << c.name;
  }
}

// One line per message: its time, sender and body, whatever bytes the body
// holds; plain text comes through as it is.
TEST(DescribeInboxMessage, OneSafeLinePerMessage) {
  struct Case {
    const char* name;
    std::string from;
    std::string body;
    // False adds the note at the end of the line. The body by then already holds U+FFFD in place
    // of the bad bytes, so the note cannot be worked out from the body.
    bool body_is_utf8;
    std::string shown;
  };
  // The messages below carry time 100, and 100 s after the epoch is 00:01:40.
  const std::string at = "1970-01-01T00:01:40Z  ";
  // A line feed in a body is shown as a backslash and an n, where printable gives '?'; a tab, ESC,
  // delete or C1 character still becomes '?'. An empty sender is shown as "(anonymous)".
  const std::vector<Case> cases = {
      {"plain", "ann", "the build is green", true, "ann: the build is green"},
      {"non ascii kept", "ann", "caf\xC3\xA9 \xE2\x9C\x93", true, "ann: caf\xC3\xA9 \xE2\x9C\x93"},
      {"anonymous", "", "hi", true, "(anonymous): hi"},
      {"line feeds shown as \\n", "ann", "a\nb\n", true, "ann: a\\nb\\n"},
      {"tab and escape", "ann", "a\tb\x1b[2J", true, "ann: a?b?[2J"},
      {"delete", "ann", "a\x7F", true, "ann: a?"},
      {"c1 control", "ann",
       "a\xC2\x9B"
       "b",
       true, "ann: a?b"},
      {"line feed and c1 together", "ann", "a\n\xC2\x85", true, "ann: a\\n?"},
      {"sender made safe", "a\x1b", "hi", true, "a?: hi"},
      {"lossy body noted", "ann", "a\xEF\xBF\xBD", false,
       "ann: a\xEF\xBF\xBD  [not UTF-8 as stored: invalid bytes shown as U+FFFD]"},
  };
  for (const auto& c : cases) {
    // The 7 is not part of the expected line; the time, sender and body are.
    const SpoolMessage message{7, c.from, c.body, 100, c.body_is_utf8};
    EXPECT_EQ(describe_inbox_message(message, false), at + c.shown + "\n") << c.name;
  }
}

TEST(UseColour, FollowsTheSettingNoColorAndTerm) {
  struct Case {
    const char* name;
    ColourMode mode;
    bool terminal;
    std::string no_color;
    std::string term;
    bool colour;
  };
  // Always and Never decide by themselves. Auto needs a terminal, an empty no_color and a term
  // other than "dumb"; an empty term does not prevent colour.
  const std::vector<Case> cases = {
      {"auto_terminal", ColourMode::Auto, true, "", "xterm", true},
      {"auto_terminal_no_term", ColourMode::Auto, true, "", "", true},
      {"auto_terminal_no_color", ColourMode::Auto, true, "1", "xterm", false},
      {"auto_terminal_dumb", ColourMode::Auto, true, "", "dumb", false},
      {"auto_pipe", ColourMode::Auto, false, "", "xterm", false},
      {"always_pipe", ColourMode::Always, false, "", "xterm", true},
      {"always_beats_no_color_and_dumb", ColourMode::Always, false, "1", "dumb", true},
      {"never_terminal", ColourMode::Never, true, "", "xterm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(use_colour(c.mode, c.terminal, c.no_color, c.term), c.colour) << c.name;
  }
}

TEST(DescribeSend, OneSentencePerStatus) {
  struct Case {
    const char* name;
    SendOutcome outcome;
    std::string text;
  };
  // The target's name is made printable too, so "a\nb" cannot split the sentence over two lines.
  // An empty name is shown as a pair of quotes, to leave no gap in the sentence.
  const std::vector<Case> cases = {
      {"sent", {"bob", SendStatus::Sent, false}, "Message sent to bob.\n"},
      {"queued", {"bob", SendStatus::Queued, true}, "Message queued for bob, which is not live.\n"},
      {"no_perch", {"ghost", SendStatus::NoPerch, false}, "No perch for ghost; nothing sent.\n"},
      {"empty",
       {"bob", SendStatus::EmptyMessage, false},
       "Message is empty; nothing sent to bob.\n"},
      {"odd_target", {"a\nb", SendStatus::NoPerch, false}, "No perch for a?b; nothing sent.\n"},
      {"empty_target", {"", SendStatus::NoPerch, false}, "No perch for \"\"; nothing sent.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_send(c.outcome), c.text) << c.name;
}

TEST(DescribeRing, TheReplyKeepsItsLinesButNoControlCharacter) {
  struct Case {
    const char* name;
    RingOutcome outcome;
    std::string text;
  };
  // Line feeds in a reply are kept, unlike those in a name, while a tab or ESC still becomes '?'.
  // An empty reply gets a blank line of its own after the heading, which differs from the
  // std::nullopt of the outcomes that have no reply at all.
  const std::vector<Case> cases = {
      {"reply", {"alice", RingStatus::SentAndReplied, "pong"}, "alice replied:\npong\n"},
      {"lines", {"alice", RingStatus::SentAndReplied, "a\nb"}, "alice replied:\na\nb\n"},
      {"escape", {"alice", RingStatus::SentAndReplied, "\x1b[2Jx\ty"}, "alice replied:\n?[2Jx?y\n"},
      {"empty reply", {"alice", RingStatus::SentAndReplied, ""}, "alice replied:\n\n"},
      {"queued",
       {"bob", RingStatus::Queued, std::nullopt},
       "Message queued for bob, which is not live; no reply to wait for.\n"},
      {"no perch", {"x", RingStatus::NoPerch, std::nullopt}, "No perch for x; nothing sent.\n"},
      {"empty",
       {"x", RingStatus::EmptyMessage, std::nullopt},
       "Message is empty; nothing sent to x.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_ring(c.outcome), c.text) << c.name;
}

TEST(DescribeWhoami, IdAndLiveness) {
  EXPECT_EQ(describe_whoami({"alice", true}), "alice (live)\n");
  // The literal is split so that the b is not read as another hex digit of the escape.
  EXPECT_EQ(describe_whoami({"b\x01"
                             "b",
                             false}),
            "b?b (not live)\n");
  // The second argument is the idle marker. It adds its words only for a live owl, as the next
  // case shows.
  EXPECT_EQ(describe_whoami({"alice", true}, true), "alice (live, idle: waiting for mail)\n");
  // A marker left behind by an owl that is gone says nothing.
  EXPECT_EQ(describe_whoami({"alice", false}, true), "alice (not live)\n");
}

TEST(DescribeStop, NamesTheOwlsStopped) {
  struct Case {
    const char* name;
    StopOutcome outcome;
    std::string text;
    // The default suits the cases that leave it out. False is what turns a single stop into "No
    // perch for"; the outcome itself looks the same either way.
    bool had_perch = true;
  };
  // Ids are sorted by byte value, so "B" (0x42) comes before "a" (0x61) whatever order the outcome
  // has. The count has its singular, "1 owl", and with none stopped the line ends in a full stop,
  // as no list follows.
  const std::vector<Case> cases = {
      {"single", {{"bob"}, StopMode::Single}, "Stopped bob.\n"},
      {"single_empty_id", {{""}, StopMode::Single}, "Stopped \"\".\n"},
      {"single_no_perch",
       {{"ghost"}, StopMode::Single},
       "No perch for ghost; nothing stopped.\n",
       false},
      {"single_odd_id_no_perch",
       {{"a\nb"}, StopMode::Single},
       "No perch for a?b; nothing stopped.\n",
       false},
      {"all_none", {{}, StopMode::All}, "Stopped 0 owls.\n"},
      {"all_one", {{"bob"}, StopMode::All}, "Stopped 1 owl:\n  bob\n"},
      {"all_sorted", {{"c", "a", "B"}, StopMode::All}, "Stopped 3 owls:\n  B\n  a\n  c\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_stop(c.outcome, c.had_perch), c.text) << c.name;
  }
}

TEST(DescribeList, AlignedTableOfOnlineThenOffline) {
  struct Case {
    const char* name;
    ListOutcome outcome;
    // Ids that have the idle marker, whether online or not.
    std::set<std::string> idle;
    std::string text;
  };
  const AgentEntry alpha{"alpha", 3, "listener", true, false};
  const AgentEntry beta{"Beta", 12, "live", true, true};
  const AgentEntry long_name{"carol-the-long", 0, "unknown", false, false};
  // 5 bytes but 3 columns, to show that padding goes by columns. In a column 14 wide, 11 spaces
  // fill it and 2 more separate it from the next.
  const AgentEntry accented{"\xC3\xA9t\xC3\xA9", 7, "capsule", false, false};
  // Column widths come from both groups together: one offline row widens NOW from "running" to
  // "not running" for the online rows as well. PENDING is aligned to the right, and its heading
  // moves with the widest number, here the 20 digits of the largest 64-bit value. An id in the
  // idle set shows "idle" only when online, so carol-the-long stays "not running". A recorded
  // state of "live" does not make an offline owl running either.
  const std::vector<Case> cases = {
      {"none", {}, {}, "No owls.\n"},
      {"online_only",
       {{beta, alpha}, {}},
       {},
       "online:\n"
       "  ID     NOW      PENDING  RECORDED STATE\n"
       "  Beta   running       12  live\n"
       "  alpha  running        3  listener\n"
       "NOW: by the ready marker and the recorded process (idle: waiting for mail); RECORDED "
       "STATE: from info.json.\n"},
      {"idle_only_where_named_and_online",
       {{beta, alpha}, {long_name}},
       {"Beta", "carol-the-long"},
       "online:\n"
       "  ID              NOW          PENDING  RECORDED STATE\n"
       "  Beta            idle              12  live\n"
       "  alpha           running            3  listener\n"
       "offline:\n"
       "  ID              NOW          PENDING  RECORDED STATE\n"
       "  carol-the-long  not running        0  unknown\n"
       "NOW: by the ready marker and the recorded process (idle: waiting for mail); RECORDED "
       "STATE: from info.json.\n"},
      {"offline_with_a_live_record",
       {{}, {AgentEntry{"dave", 2, "live", false, true}}},
       {},
       "offline:\n"
       "  ID    NOW          PENDING  RECORDED STATE\n"
       "  dave  not running        2  live\n"
       "NOW: by the ready marker and the recorded process (idle: waiting for mail); RECORDED "
       "STATE: from info.json.\n"},
      {"both_groups_share_widths",
       {{alpha}, {long_name, accented}},
       {},
       "online:\n"
       "  ID              NOW          PENDING  RECORDED STATE\n"
       "  alpha           running            3  listener\n"
       "offline:\n"
       "  ID              NOW          PENDING  RECORDED STATE\n"
       "  carol-the-long  not running        0  unknown\n"
       "  \xC3\xA9t\xC3\xA9             not running        7  capsule\n"
       "NOW: by the ready marker and the recorded process (idle: waiting for mail); RECORDED "
       "STATE: from info.json.\n"},
      {"largest_pending",
       {{AgentEntry{"x", 18446744073709551615ull, "live", true, true}}, {}},
       {},
       "online:\n"
       "  ID  NOW                   PENDING  RECORDED STATE\n"
       "  x   running  18446744073709551615  live\n"
       "NOW: by the ready marker and the recorded process (idle: waiting for mail); RECORDED "
       "STATE: from info.json.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_list(c.outcome, c.idle), c.text) << c.name;
}

// One row for each known status, with counts to match. The counts are set by hand because the text
// shows them as given and does not count the rows.
DoctorOutcome small_report() {
  DoctorOutcome outcome;
  // A missing part named in this detail gets an extra line that explains it.
  outcome.checks = {{"kiv layout", "fail", "missing: pulses"},
                    {"env vars", "pass", "$OWL and $LIVE both set"},
                    {"perch:bob", "warn", "stale (pid + parent_pid dead)"}};
  outcome.pass_count = 1;
  outcome.warn_count = 1;
  outcome.fail_count = 1;
  return outcome;
}

TEST(DescribeDoctor, OneLinePerCheckThenTheCounts) {
  struct Case {
    const char* name;
    DoctorOutcome outcome;
    bool colour;
    std::string text;
  };
  // A status outside the known three is shown in its brackets without colour, and an empty detail
  // leaves no spaces at the end of the line.
  DoctorOutcome odd;
  odd.checks = {{"registry", "maybe", ""}};
  // Names are padded to the longest one: "kiv layout" has 10 characters, so "env vars" with 8 is
  // followed by 2 spaces of padding and 2 of gap. Colour wraps the bracketed status and nothing
  // else, red (31) for fail, green (32) for pass and yellow (33) for warn. Padding is therefore
  // the same with and without it.
  const std::vector<Case> cases = {
      {"plain", small_report(), false,
       "[fail] kiv layout  missing: pulses\n"
       "       - pulses: the sessions' pulse files; made by `owl hook session-start`\n"
       "[pass] env vars    $OWL and $LIVE both set\n"
       "[warn] perch:bob   stale (pid + parent_pid dead)\n"
       "1 passed, 1 warned, 1 failed\n"},
      {"coloured", small_report(), true,
       "\x1b[31m[fail]\x1b[0m kiv layout  missing: pulses\n"
       "       - pulses: the sessions' pulse files; made by `owl hook session-start`\n"
       "\x1b[32m[pass]\x1b[0m env vars    $OWL and $LIVE both set\n"
       "\x1b[33m[warn]\x1b[0m perch:bob   stale (pid + parent_pid dead)\n"
       "1 passed, 1 warned, 1 failed\n"},
      {"no_checks", DoctorOutcome{}, true, "0 passed, 0 warned, 0 failed\n"},
      {"unknown_status_uncoloured_empty_detail", odd, true,
       "[maybe] registry\n0 passed, 0 warned, 0 failed\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_doctor(c.outcome, c.colour), c.text) << c.name;
}

// Many perches with one finding are one line, sorted, with the count; a few,
// or findings that differ, keep a line each.
TEST(DescribeDoctor, GroupsRepeatedFindingsOfManyPerches) {
  // Builds warning rows that share a detail, in the order of the ids given; the cases pass them
  // unsorted so that the sorting shows.
  const auto perches = [](std::vector<std::string> ids, const std::string& detail) {
    std::vector<DoctorCheck> checks;
    for (const auto& id : ids) checks.push_back({"perch:" + id, "warn", detail});
    return checks;
  };
  const std::string stale = "stale (pid + parent_pid dead)";
  struct Case {
    const char* name;
    std::vector<DoctorCheck> checks;
    std::string text;
  };
  std::vector<std::string> many;
  // Counts down so that the ids arrive in reverse. Adding 10000 gives all numbers five digits, so
  // text order equals number order: owl10001 comes first and owl11234 last.
  for (int i = 1234; i > 0; --i) many.push_back("owl" + std::to_string(10000 + i));
  std::vector<DoctorCheck> mixed = perches({"d", "c", "b", "a"}, stale);
  // Its detail differs, so it must stay outside the group: the count remains 4 although there are
  // five perches.
  mixed.push_back({"perch:e", "warn", "unreadable info.json"});
  // Three equal findings keep a line each and four become one, which names the first three ids in
  // sorted order. The bytes E2 80 A6 are the ellipsis that stands for the rest. A count of a
  // thousand or more gets a comma, as in 1,234.
  const std::vector<Case> cases = {
      {"three_stay_sorted", perches({"c", "a", "b"}, stale),
       "[warn] perch:a  " + stale + "\n[warn] perch:b  " + stale + "\n[warn] perch:c  " + stale +
           "\n"},
      {"four_grouped", perches({"d", "c", "b", "a"}, stale),
       "[warn] perches  4 " + stale + ": a, b, c, \xE2\x80\xA6 (--json lists all)\n"},
      {"thousands", perches(many, stale),
       "[warn] perches  1,234 " + stale +
           ": owl10001, owl10002, owl10003, \xE2\x80\xA6 (--json lists all)\n"},
      {"other_finding_kept", mixed,
       "[warn] perches  4 " + stale +
           ": a, b, c, \xE2\x80\xA6 (--json lists all)\n[warn] perch:e  unreadable info.json\n"},
  };
  for (const auto& c : cases) {
    DoctorOutcome outcome;
    outcome.checks = c.checks;
    // The count fields were never filled in, so the last line says 0 warned even though the rows
    // are warnings.
    EXPECT_EQ(describe_doctor(outcome, false), c.text + "0 passed, 0 warned, 0 failed\n") << c.name;
  }
}

TEST(DoctorFailed, TrueExactlyWhenARowFailed) {
  EXPECT_TRUE(doctor_failed(small_report()));
  DoctorOutcome fine = small_report();
  // Removes the one "fail" row but leaves fail_count at 1, so the false expected next shows that
  // the rows decide and not the count.
  fine.checks.erase(fine.checks.begin());
  EXPECT_FALSE(doctor_failed(fine));
  EXPECT_FALSE(doctor_failed(DoctorOutcome{}));
}

}  // namespace
}  // namespace kiv::cli
