// The parts of the hook events that need no host: ids from directories,
// ages, the bounded mail text, the host's input, and the walk to the host.
#include "owl/session/session.h"

#include <gtest/gtest.h>

#include <map>

#include "owl/session/hook_json.h"
#include "owl/session/host_process.h"

namespace kiv {
namespace {

TEST(IdFromDirectory, Table) {
  struct Case {
    const char* name;
    const char* cwd;
    const char* id;
  };
  const Case cases[] = {
      {"last component", "/home/ann/projects/web-app", "web-app"},
      {"trailing slash", "/home/ann/api/", "api"},
      {"windows path", "C:\\Users\\ann\\Tool Box", "Tool-Box"},
      {"colon and tab", "/x/a:b\tc", "a-b-c"},
      {"root alone", "/", "owl"},
      {"empty", "", "owl"},
      {"dot dot", "/srv/..", "owl"},
      {"not utf8 repaired", "/x/caf\xC3", "caf\xEF\xBF\xBD"},
      {"long cut at 64 bytes",
       "/x/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"long cut before a character",
       "/x/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xC3\xA9",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(id_from_directory(c.cwd), c.id) << c.name;
  }
}

TEST(AgeText, Table) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "just now"},    {4, "just now"},      {5, "5 s ago"},
      {119, "119 s ago"}, {120, "2 min ago"},   {7199, "119 min ago"},
      {7200, "2 h ago"},  {172799, "47 h ago"}, {172800, "2 d ago"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(age_text(seconds), text) << seconds;
}

TEST(HookEventNamed, KnowsTheFiveEvents) {
  EXPECT_EQ(hook_event_named("session-start"), HookEvent::SessionStart);
  EXPECT_EQ(hook_event_named("prompt"), HookEvent::Prompt);
  EXPECT_EQ(hook_event_named("post-tool"), HookEvent::PostTool);
  EXPECT_EQ(hook_event_named("stop"), HookEvent::Stop);
  EXPECT_EQ(hook_event_named("session-end"), HookEvent::SessionEnd);
  EXPECT_EQ(hook_event_named("SessionStart"), std::nullopt);
  EXPECT_EQ(hook_event_named(""), std::nullopt);
}

SpoolMessage message(std::int64_t id, std::string from, std::string body, std::int64_t at) {
  return SpoolMessage{id, std::move(from), std::move(body), at};
}

TEST(MailText, ShowsEveryMessageThatFitsOldestFirst) {
  std::vector<std::int64_t> shown;
  const std::string text =
      mail_text("ann", {message(7, "bob", "hello", 1000), message(9, "", "second", 1100)}, 1130,
                kMaxMailText, shown);
  EXPECT_EQ(shown, (std::vector<std::int64_t>{7, 9}));
  EXPECT_EQ(text,
            "[owl] Mail for ann: 2 messages, oldest first.\n"
            "\n--- from bob, 2 min ago:\nhello\n"
            "\n--- from an anonymous sender, 30 s ago:\nsecond\n"
            "\nReply with: owl send SENDER 'your reply' --from ann\n");
}

TEST(MailText, LeavesWhatDoesNotFitAndSaysHowToReadIt) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t expected_shown;
  };
  const Case cases[] = {
      {"all small", {100, 100, 100}, 3},
      {"second too big", {100, kMaxMailText, 100}, 1},
      {"first alone too big", {kMaxMailText}, 0},
      {"many fill the bound", std::vector<std::size_t>(40, 1000), 9},
  };
  for (const Case& c : cases) {
    std::vector<SpoolMessage> messages;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      messages.push_back(
          message(static_cast<std::int64_t>(i + 1), "bob", std::string(c.sizes[i], 'x'), 0));
    }
    std::vector<std::int64_t> shown;
    const std::string text = mail_text("ann", messages, 0, kMaxMailText, shown);
    EXPECT_EQ(shown.size(), c.expected_shown) << c.name;
    EXPECT_LE(text.size(), kMaxMailText) << c.name;
    // Only a prefix is ever shown: what stays pending is what came later.
    for (std::size_t i = 0; i < shown.size(); ++i)
      EXPECT_EQ(shown[i], static_cast<std::int64_t>(i + 1));
    const std::size_t left = c.sizes.size() - c.expected_shown;
    EXPECT_EQ(text.find("owl inbox ann --take") != std::string::npos, left > 0) << c.name;
    if (left > 0 && !shown.empty()) {
      EXPECT_NE(text.find(std::to_string(left) + " more"), std::string::npos) << c.name;
    }
  }
}

TEST(ParseHookInput, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* session_id;
    bool stop_hook_active;
  };
  const Case cases[] = {
      {"full",
       R"({"session_id":"s1","cwd":"/p","hook_event_name":"Stop","stop_hook_active":true,"transcript_path":"/t"})",
       true, "s1", true},
      {"unknown fields ignored", R"({"session_id":"s2","tool_response":{"a":[1,2,{"b":null}]}})",
       true, "s2", false},
      {"empty object", "{}", true, "", false},
      {"null session id", R"({"session_id":null})", true, "", false},
      {"not json", "hello", false, "", false},
      {"empty", "", false, "", false},
      {"array", "[1,2]", false, "", false},
      {"number session id", R"({"session_id":5})", false, "", false},
      {"string flag", R"({"session_id":"s","stop_hook_active":"yes"})", false, "", false},
      {"object cwd", R"({"session_id":"s","cwd":{}})", false, "", false},
      {"cut short", R"({"session_id":"s)", false, "", false},
  };
  for (const Case& c : cases) {
    const auto input = parse_hook_input(c.text);
    ASSERT_EQ(input.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(input->session_id, c.session_id) << c.name;
    EXPECT_EQ(input->stop_hook_active, c.stop_hook_active) << c.name;
  }
}

TEST(HookJson, AnswersAreOneLineOfTheHostsForms) {
  EXPECT_EQ(additional_context_json("UserPromptSubmit", "a\"b\n"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\","
            "\"additionalContext\":\"a\\\"b\\n\"}}\n");
  EXPECT_EQ(block_stop_json("mail"), "{\"decision\":\"block\",\"reason\":\"mail\"}\n");
  EXPECT_EQ(system_message_json("x"), "{\"systemMessage\":\"x\"}\n");
  // Bytes that are not UTF-8 are replaced, never a half-written answer.
  EXPECT_EQ(system_message_json("a\xFF"), "{\"systemMessage\":\"a\xEF\xBF\xBD\"}\n");
}

TEST(IsShellName, Table) {
  for (const char* name : {"sh", "bash", "dash", "zsh", "BASH.EXE", "cmd.exe", "pwsh", "fish"}) {
    EXPECT_TRUE(is_shell_name(name)) << name;
  }
  for (const char* name : {"claude", "node", "owl", "shell", "bash5", "", "sh.exe.bak"}) {
    EXPECT_FALSE(is_shell_name(name)) << name;
  }
}

TEST(FindHostProcess, WalksPastShellsToTheFirstOtherProcess) {
  using Tree = std::map<std::uint32_t, platform::ProcessEntry>;
  struct Case {
    const char* name;
    Tree tree;
    std::optional<std::uint32_t> host;
  };
  const Case cases[] = {
      {"hook under a shell under the host",
       {{10, {9, "owl"}}, {9, {8, "sh"}}, {8, {1, "claude"}}, {1, {0, "init"}}},
       8},
      {"hook run directly by the host", {{10, {8, "owl"}}, {8, {1, "node"}}}, 8},
      {"two shells", {{10, {9, "owl"}}, {9, {7, "bash"}}, {7, {5, "zsh"}}, {5, {1, "claude"}}}, 5},
      {"windows names", {{10, {9, "owl.exe"}}, {9, {8, "bash.exe"}}, {8, {4, "claude.exe"}}}, 8},
      {"only shells up to the top", {{10, {9, "owl"}}, {9, {0, "sh"}}}, std::nullopt},
      {"a parent that is gone", {{10, {9, "owl"}}}, std::nullopt},
      {"the hook itself unknown", {}, std::nullopt},
      {"a loop of shells", {{10, {9, "owl"}}, {9, {8, "sh"}}, {8, {9, "sh"}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const ProcessLookup lookup =
        [&](std::uint32_t pid) -> Result<platform::ProcessEntry, platform::SysError> {
      const auto found = c.tree.find(pid);
      if (found == c.tree.end()) return Err{platform::refused("no such process")};
      return found->second;
    };
    EXPECT_EQ(find_host_process(10, lookup), c.host) << c.name;
  }
}

}  // namespace
}  // namespace kiv
