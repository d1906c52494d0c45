// The parts of the hook events that need no host: ids from directories,
// ages, the bounded mail text, the host's input, and the walk to the host.
#include "owl/session/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/platform/process.h"
#include "owl/session/hook_json.h"
#include "owl/session/host_process.h"
#include "support/temp_home.h"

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
      {"the registry's name", "/x/.registry", "registry"},
      {"its companion", "/x/.registry-wal", "registry-wal"},
      {"the session cache's name", "/x/.session-cache", "session-cache"},
      {"a leading dash", "/x/-shm", "shm"},
      {"dots and dashes only", "/x/.-.-", "owl"},
      {"three dots", "/x/...", "owl"},
      {"a line feed", "/x/api\n[owl] hi", "api-[owl]-hi"},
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

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_text;
using kiv::testing::write_text;

// The session core on a real home, with this test process as the host.
class SessionCore : public kiv::testing::HomeTest {
 protected:
  Result<HookAnswer> start(const std::string& session, HookOptions options = {}) {
    if (!options.pid) options.pid = platform::current_process_id();
    HookInput input;
    input.session_id = session;
    input.cwd = (home_.root() / "proj").string();
    return answer_hook(HookEvent::SessionStart, input, options);
  }
  Result<HookAnswer> end(const std::string& session) {
    HookInput input;
    input.session_id = session;
    return answer_hook(HookEvent::SessionEnd, input, {});
  }
  fs::path perch(const std::string& id) const { return home_.owlery() / id; }
  nlohmann::json info(const std::string& id) const {
    return nlohmann::json::parse(read_text(perch(id) / "info.json"));
  }
  // Replaces the record's "started", as an older start would have left it.
  void set_started(const std::string& id, const std::string& started) {
    auto record = info(id);
    record["started"] = started;
    write_text(perch(id) / "info.json", record.dump());
  }
};

// A pid that no process bears (the largest a 32-bit pid field holds).
constexpr std::uint32_t kGonePid = 0xFFFFFFF0u;

TEST_F(SessionCore, AStartKeepsTheFirstStartedOfItsSessionOrItsHost) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> first_host;
    std::string session;
    bool kept;
  };
  const Case cases[] = {
      {"the same session resumed", std::nullopt, "s1", true},
      {"a new session id of the same host", std::nullopt, "s2", true},
      {"another session after its host is gone", kGonePid, "s3", false},
  };
  for (const Case& c : cases) {
    fresh_home();
    HookOptions first;
    first.pid = c.first_host;
    ASSERT_TRUE(start("s1", first)) << c.name;
    set_started("proj", "2020-01-01T00:00:00Z");
    const auto again = start(c.session);
    ASSERT_TRUE(again) << c.name << ": " << again.error();
    EXPECT_EQ(info("proj")["session_id"], c.session) << c.name;
    EXPECT_EQ(info("proj")["started"] == "2020-01-01T00:00:00Z", c.kept) << c.name;
  }
}

TEST_F(SessionCore, OneHostKeepsOneOwlWhateverItsSessionIds) {
  ASSERT_TRUE(start("s1"));
  ASSERT_TRUE(start("s2"));  // a resume with a new session id, no end between
  ASSERT_TRUE(start("s1"));  // and back
  EXPECT_FALSE(fs::exists(perch("proj-2")));
  EXPECT_EQ(read_text(home_.owlery() / ".session-cache"), "s2\tproj\ns1\tproj\n");
}

TEST_F(SessionCore, AnEndTakesTheOwlOfflineOnlyWhileItsRecordNamesThatSession) {
  ASSERT_TRUE(start("s1"));
  ASSERT_TRUE(start("s2"));  // the same host, now under s2
  ASSERT_TRUE(end("s1"));
  EXPECT_TRUE(fs::exists(perch("proj") / "ready")) << "an old session's end took the owl down";
  ASSERT_TRUE(end("s2"));
  EXPECT_FALSE(fs::exists(perch("proj") / "ready"));
}

TEST_F(SessionCore, IdsTheOwleryOwnsAreRefusedAndNothingIsMade) {
  const std::string ids[] = {".registry",         ".registry-wal",  ".registry-shm",
                             ".registry-journal", ".session-cache", ".session-lock",
                             ".hidden",           "-flag",          "a\nb",
                             "esc\x1b[0m",        "c1\xC2\x9B"};
  for (const std::string& id : ids) {
    fresh_home();
    HookOptions options;
    options.id = id;
    const auto started = start("s1", options);
    ASSERT_FALSE(started) << ::testing::PrintToString(id);
    EXPECT_NE(started.error().find("--id"), std::string::npos) << started.error();
    EXPECT_FALSE(fs::exists(home_.owlery() / id)) << ::testing::PrintToString(id);
  }
}

TEST_F(SessionCore, TheEnvironmentFileEndsWithThisOwlsExports) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string id;
    std::string after;
  };
  const std::string mine = "export OWL='proj'\nexport LIVE=1\n";
  const Case cases[] = {
      {"missing", std::nullopt, "proj", mine},
      {"empty", "", "proj", mine},
      {"a last line without a line feed", "PATH_SENTINEL=/keep/me", "proj",
       "PATH_SENTINEL=/keep/me\n" + mine},
      {"already the last lines", "A=1\n" + mine, "proj", "A=1\n" + mine},
      {"an older id's exports last", mine + "export OWL='proj-2'\nexport LIVE=1\n", "proj",
       mine + "export OWL='proj-2'\nexport LIVE=1\n" + mine},
      {"the exports not last", mine + "B=2\n", "proj", mine + "B=2\n" + mine},
      {"a quote in the id", std::nullopt, "o'k", "export OWL='o'\\''k'\nexport LIVE=1\n"},
  };
  for (const Case& c : cases) {
    fresh_home();
    const fs::path file = home_.root() / "env";
    if (c.before) write_text(file, *c.before);
    HookOptions options;
    options.env_file = file;
    if (c.id != "proj") options.id = c.id;
    const auto started = start("s1", options);
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    EXPECT_EQ(read_text(file), c.after) << c.name;
  }
}

TEST_F(SessionCore, SubagentsAndDroppedAnswersTakeNoMail) {
  ASSERT_TRUE(start("s1"));
  write_text(perch("proj") / ".has-messages", "");
  struct Case {
    const char* name;
    HookEvent event;
    bool subagent;
    bool dropped;
  };
  const Case cases[] = {
      {"a subagent's prompt", HookEvent::Prompt, true, false},
      {"a subagent's tool", HookEvent::PostTool, true, false},
      {"a subagent's stop", HookEvent::Stop, true, false},
      {"after an MCP or agent tool", HookEvent::PostTool, false, true},
  };
  const bool spool_before = fs::exists(perch("proj") / "spool.db");
  for (const Case& c : cases) {
    HookInput input;
    input.session_id = "s1";
    input.from_subagent = c.subagent;
    input.context_dropped = c.dropped;
    const auto answer = answer_hook(c.event, input, {});
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->out, "") << c.name;
    EXPECT_FALSE(answer->perch) << c.name;
    // Not even the spool was opened.
    EXPECT_EQ(fs::exists(perch("proj") / "spool.db"), spool_before) << c.name;
  }
}

}  // namespace
}  // namespace kiv
