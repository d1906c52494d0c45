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

TEST(HookEventNamed, KnowsTheFiveEvents) {
  EXPECT_EQ(hook_event_named("session-start"), HookEvent::SessionStart);
  EXPECT_EQ(hook_event_named("prompt"), HookEvent::Prompt);
  EXPECT_EQ(hook_event_named("post-tool"), HookEvent::PostTool);
  EXPECT_EQ(hook_event_named("stop"), HookEvent::Stop);
  EXPECT_EQ(hook_event_named("session-end"), HookEvent::SessionEnd);
  EXPECT_EQ(hook_event_named("SessionStart"), std::nullopt);
  EXPECT_EQ(hook_event_named(""), std::nullopt);
}

// A stop the host already let go on is not blocked again by mail it cannot
// show; it is by mail it can. The other events answer in their own forms.
TEST(MailAnswer, Table) {
  struct Case {
    const char* name;
    HookEvent event;
    MailText mail;
    bool stop_hook_active;
    std::string answer;
  };
  const MailText shown{"mail\n", {7}};
  const MailText only_waiting{"too long\n", {}};
  const MailText nothing{};
  const Case cases[] = {
      {"stop shows mail", HookEvent::Stop, shown, false,
       "{\"decision\":\"block\",\"reason\":\"mail\\n\"}\n"},
      {"stop shows mail again", HookEvent::Stop, shown, true,
       "{\"decision\":\"block\",\"reason\":\"mail\\n\"}\n"},
      {"stop names what is too long", HookEvent::Stop, only_waiting, false,
       "{\"decision\":\"block\",\"reason\":\"too long\\n\"}\n"},
      {"stop let go on, only too long", HookEvent::Stop, only_waiting, true, ""},
      {"stop, nothing", HookEvent::Stop, nothing, false, ""},
      {"prompt", HookEvent::Prompt, only_waiting, false,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\",\"additionalContext\":"
       "\"too long\\n\"}}\n"},
      {"post-tool", HookEvent::PostTool, shown, false,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"additionalContext\":"
       "\"mail\\n\"}}\n"},
      {"prompt, nothing", HookEvent::Prompt, nothing, false, ""},
      {"session start", HookEvent::SessionStart, shown, false, "hi\n\nmail\n"},
      {"session start, nothing", HookEvent::SessionStart, nothing, false, "hi\n"},
  };
  for (const Case& c : cases) {
    const std::string preface = c.event == HookEvent::SessionStart ? "hi\n" : "";
    EXPECT_EQ(mail_answer(c.event, preface, c.mail, c.stop_hook_active), c.answer) << c.name;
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
