// Editing the host's settings and MCP files: exact resulting texts for a
// table of starting files, idempotence byte for byte, and removal back to
// the original.
#include "owl/setup/claude_settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kiv {
namespace {

constexpr const char* kOwl = "/opt/kiv/bin/owl";

// One group of an event, at the indentation of an event's list in a file
// indented by two spaces.
std::string group(const char* event, const char* matcher = nullptr) {
  std::string text = "      {\n";
  if (matcher != nullptr) text += std::string("        \"matcher\": \"") + matcher + "\",\n";
  text += "        \"hooks\": [\n          {\n            \"type\": \"command\",\n";
  text += std::string("            \"command\": \"/opt/kiv/bin/owl hook ") + event + "\"\n";
  text += "          }\n        ]\n      }";
  return text;
}

// The idle waiter's group: run in the background, waking the session.
std::string idle_group() {
  return "      {\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
         "            \"command\": \"/opt/kiv/bin/owl hook idle\",\n"
         "            \"async\": true,\n            \"asyncRewake\": true,\n"
         "            \"timeout\": 86400\n          }\n        ]\n      }";
}

// The five events with owl's groups, as members of "hooks".
std::string our_events() {
  return "    \"SessionStart\": [\n" + group("session-start") + "\n    ],\n" +
         "    \"UserPromptSubmit\": [\n" + group("prompt") + "\n    ],\n" +
         "    \"PostToolUse\": [\n" + group("post-tool", "*") + "\n    ],\n" + "    \"Stop\": [\n" +
         group("stop") + ",\n" + idle_group() + "\n    ],\n" + "    \"SessionEnd\": [\n" +
         group("session-end") + "\n    ]\n";
}

const std::string kForeignGroup =
    "      {\n        \"matcher\": \"Bash\",\n        \"hooks\": [\n          {\n"
    "            \"type\": \"command\",\n            \"command\": \"lint.sh\"\n          }\n"
    "        ]\n      }";

struct Row {
  const char* name;
  std::optional<std::string> original;
  std::string installed;
  std::string removed;  // what --remove gives from `installed`
};

std::vector<Row> rows() {
  const std::string ours = "{\n  \"hooks\": {\n" + our_events() + "  }\n}\n";
  const std::string foreign_original =
      "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"PostToolUse\": [\n" + kForeignGroup +
      "\n    ]\n  },\n  \"env\": {\n    \"A\": \"1\"\n  }\n}\n";
  // Owl's PostToolUse group goes after the foreign one; the new events
  // follow the ones already there.
  const std::string foreign_installed =
      "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"PostToolUse\": [\n" + kForeignGroup +
      ",\n" + group("post-tool", "*") + "\n    ],\n" + "    \"SessionStart\": [\n" +
      group("session-start") + "\n    ],\n" + "    \"UserPromptSubmit\": [\n" + group("prompt") +
      "\n    ],\n" + "    \"Stop\": [\n" + group("stop") + ",\n" + idle_group() + "\n    ],\n" +
      "    \"SessionEnd\": [\n" + group("session-end") + "\n    ]\n" +
      "  },\n  \"env\": {\n    \"A\": \"1\"\n  }\n}\n";
  const std::string moved_owl = "{\n  \"hooks\": {\n" + our_events() + "  }\n}\n";
  std::string older = moved_owl;
  for (std::size_t at = older.find("/opt/kiv/bin/owl"); at != std::string::npos;
       at = older.find("/opt/kiv/bin/owl", at + 1)) {
    older.replace(at, 16, "/usr/old/bin/owl");
  }
  return {
      {"absent", std::nullopt, ours, "{}\n"},
      {"white space only", std::string(" \n"), ours, "{}\n"},
      {"empty object", std::string("{}\n"), ours, "{}\n"},
      {"with foreign hooks and keys", foreign_original, foreign_installed, foreign_original},
      {"with our hooks already", ours, ours, "{}\n"},
      {"with an older owl's hooks", older, ours, "{}\n"},
  };
}

TEST(EditHookSettings, ExactFileForEachStartingFile) {
  for (const Row& row : rows()) {
    std::optional<std::string_view> original;
    if (row.original) original = *row.original;
    const auto installed = edit_hook_settings(original, kOwl, SettingsEdit::Install);
    ASSERT_TRUE(installed) << row.name << ": " << installed.error();
    EXPECT_EQ(installed->text, row.installed) << row.name;
    EXPECT_EQ(installed->changed, !row.original || *row.original != row.installed) << row.name;

    // Twice is once, byte for byte, and reported as no change.
    const auto again = edit_hook_settings(installed->text, kOwl, SettingsEdit::Install);
    ASSERT_TRUE(again) << row.name;
    EXPECT_EQ(again->text, installed->text) << row.name;
    EXPECT_FALSE(again->changed) << row.name;

    const auto removed = edit_hook_settings(installed->text, kOwl, SettingsEdit::Remove);
    ASSERT_TRUE(removed) << row.name;
    EXPECT_EQ(removed->text, row.removed) << row.name;
  }
}

TEST(EditHookSettings, KeepsTheFilesIndentation) {
  const std::string original = "{\n\t\"model\": \"opus\"\n}\n";
  const auto installed = edit_hook_settings(original, kOwl, SettingsEdit::Install);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->text.substr(0, 21), "{\n\t\"model\": \"opus\",\n\t");
  const auto removed = edit_hook_settings(installed->text, kOwl, SettingsEdit::Remove);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->text, original);
}

TEST(EditHookSettings, RemoveTakesOutOnlyOwlsEntries) {
  // A foreign command in the same group as owl's stays, and so does its group.
  const std::string mixed =
      "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
      "          {\n            \"type\": \"command\",\n            \"command\": "
      "\"/opt/kiv/bin/owl hook stop\"\n          },\n"
      "          {\n            \"type\": \"command\",\n            \"command\": \"notify-send "
      "done\"\n          }\n"
      "        ]\n      }\n    ],\n    \"Notification\": []\n  }\n}\n";
  const auto removed = edit_hook_settings(mixed, kOwl, SettingsEdit::Remove);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->text,
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
            "          {\n            \"type\": \"command\",\n            \"command\": "
            "\"notify-send done\"\n          }\n"
            "        ]\n      }\n    ],\n    \"Notification\": []\n  }\n}\n");
  // Nothing of owl's: the very same text comes back.
  const std::string foreign = "{ \"hooks\" : { \"Stop\": [] } }";
  const auto untouched = edit_hook_settings(foreign, kOwl, SettingsEdit::Remove);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->text, foreign);
  EXPECT_FALSE(untouched->changed);
}

TEST(EditHookSettings, RefusesWhatIsNotASettingsObject) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"not json", "{\n  \"a\": 1,\n  oops\n}\n",
       "not valid JSON at line 3, column 3: expected a key in quotes"},
      {"cut short", "{\"a\": [1, 2",
       "not valid JSON at line 1, column 12: the text ends inside a value"},
      {"array", "[]", "not a JSON object"},
      {"hooks a list", "{\"hooks\": []}", "\"hooks\" is not an object"},
      {"event an object", "{\"hooks\": {\"Stop\": {}}}", "\"hooks\".\"Stop\" is not a list"},
  };
  for (const Case& c : cases) {
    for (const SettingsEdit edit : {SettingsEdit::Install, SettingsEdit::Remove}) {
      const auto result = edit_hook_settings(std::string_view(c.text), kOwl, edit);
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(HookCommand, QuotesAPathThatNeedsIt) {
  EXPECT_EQ(hook_command("/usr/bin/owl", "prompt"), "/usr/bin/owl hook prompt");
  EXPECT_EQ(hook_command("/home/a b/owl", "stop"), "'/home/a b/owl' hook stop");
  EXPECT_EQ(hook_command("/x/it's/owl", "stop"), "'/x/it'\\''s/owl' hook stop");
  EXPECT_EQ(hook_command("C:\\Program Files\\kiv\\owl.exe", "stop"),
            "'C:\\Program Files\\kiv\\owl.exe' hook stop");
}

TEST(IsOwlHookCommand, Table) {
  struct Case {
    const char* command;
    const char* event;
    bool ours;
  };
  const Case cases[] = {
      {"/usr/bin/owl hook prompt", "prompt", true},
      {"owl hook prompt", "prompt", true},
      {"'/home/a b/owl' hook stop", "stop", true},
      {"'/x/it'\\''s/owl' hook stop", "stop", true},
      {"\"C:\\kiv\\OWL.EXE\" hook stop", "stop", true},
      {"/usr/bin/owl hook prompt", "stop", false},
      {"/usr/bin/howl hook prompt", "prompt", false},
      {"/usr/bin/owl hook prompt --no-wake", "prompt", true},
      {"/usr/bin/owl hook stop 2>/dev/null", "stop", true},
      {"  owl   hook  stop", "stop", true},
      {"/usr/bin/owl hook stopper", "stop", false},
      {"/usr/bin/owl hooks stop", "stop", false},
      {"/usr/bin/owl", "stop", false},
      {"'/unclosed/owl hook stop", "stop", false},
      {"echo owl hook prompt", "prompt", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_owl_hook_command(c.command, c.event), c.ours) << c.command;
}

TEST(EditMcpServers, Table) {
  const std::string server =
      "  \"mcpServers\": {\n    \"owl\": {\n      \"type\": \"stdio\",\n"
      "      \"command\": \"/opt/kiv/bin/owl\",\n      \"args\": [\n        \"mcp\"\n      ]\n    "
      "}\n  }\n";
  const std::string other =
      "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"git\": {\n      \"command\": "
      "\"git-mcp\"\n    }\n  }\n}\n";
  struct Case {
    const char* name;
    std::optional<std::string> original;
    std::string installed;
    std::string removed;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "{\n" + server + "}\n", "{}\n"},
      {"empty object", std::string("{}"), "{\n" + server + "}\n", "{}\n"},
      {"other servers and keys", other,
       "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"git\": {\n      \"command\": "
       "\"git-mcp\"\n"
       "    },\n    \"owl\": {\n      \"type\": \"stdio\",\n      \"command\": "
       "\"/opt/kiv/bin/owl\",\n"
       "      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}\n",
       other},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> original;
    if (c.original) original = *c.original;
    const auto installed = edit_mcp_servers(original, kOwl, SettingsEdit::Install);
    ASSERT_TRUE(installed) << c.name << ": " << installed.error();
    EXPECT_EQ(installed->text, c.installed) << c.name;
    const auto again = edit_mcp_servers(installed->text, kOwl, SettingsEdit::Install);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed) << c.name;
    EXPECT_EQ(again->text, installed->text) << c.name;
    const auto removed = edit_mcp_servers(installed->text, kOwl, SettingsEdit::Remove);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, c.removed) << c.name;
  }
}

TEST(EditMcpServers, RefusesAForeignServerNamedOwl) {
  const char* text =
      "{\"mcpServers\": {\"owl\": {\"command\": \"npx\", \"args\": [\"owl-thing\"]}}}";
  for (const SettingsEdit edit : {SettingsEdit::Install, SettingsEdit::Remove}) {
    const auto result = edit_mcp_servers(std::string_view(text), kOwl, edit);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("another program"), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Files whose every byte that is not owl's must survive an install and a
// removal: spellings a JSON library would rewrite, and layouts of users.
TEST(EditHookSettings, LeavesEveryByteThatIsNotOwlsAsItWas) {
  struct Case {
    const char* name;
    std::string original;
  };
  const Case cases[] = {
      {"big integer", "{\n  \"n\": 12345678901234567890123\n}\n"},
      {"exponent", "{\n  \"n\": 1E2,\n  \"m\": 2.50e-3\n}\n"},
      {"negative zero", "{\n  \"n\": -0\n}\n"},
      {"escaped text", "{\n  \"s\": \"caf\\u00e9 \\/ \\ud83d\\ude00\"\n}\n"},
      {"byte-order mark", "\xEF\xBB\xBF{\n  \"model\": \"opus\"\n}\n"},
      {"CR LF", "{\r\n  \"model\": \"opus\",\r\n  \"env\": {\r\n    \"A\": \"1\"\r\n  }\r\n}\r\n"},
      {"tabs", "{\n\t\"model\": \"opus\"\n}\n"},
      {"one line", "{\"model\":\"opus\",\"n\":1.50}"},
      {"one line with spaces", "{ \"model\": \"opus\" }"},
      {"no final line end", "{\n  \"model\": \"opus\"\n}"},
      {"foreign hooks",
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"Bash\", "
       "\"hooks\": [{\"type\": \"command\", \"command\": \"x\"}]}\n    ]\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    const auto installed = edit_hook_settings(c.original, kOwl, SettingsEdit::Install);
    ASSERT_TRUE(installed) << c.name << ": " << installed.error();
    EXPECT_TRUE(installed->changed) << c.name;
    // Every foreign byte run stays: the original is the installed text with
    // owl's additions cut out, so removing gives it back exactly.
    const auto removed = edit_hook_settings(installed->text, kOwl, SettingsEdit::Remove);
    ASSERT_TRUE(removed) << c.name;
    EXPECT_EQ(removed->text, c.original) << c.name << "\ninstalled:\n" << installed->text;
    const auto parsed = nlohmann::json::parse(
        installed->text.starts_with("\xEF\xBB\xBF") ? installed->text.substr(3) : installed->text,
        nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << c.name << ":\n" << installed->text;
  }
  // CR LF files get CR LF in owl's lines too.
  const auto crlf = edit_hook_settings(cases[5].original, kOwl, SettingsEdit::Install);
  ASSERT_TRUE(crlf);
  for (std::size_t at = crlf->text.find('\n'); at != std::string::npos;
       at = crlf->text.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(crlf->text[at - 1], '\r') << "a bare line feed at byte " << at;
  }
}

TEST(EditHookSettings, KeepsTheUsersEditOfAnOwlHook) {
  struct Case {
    const char* name;
    const char* command;    // owl's stop hook as the user left it
    const char* installed;  // the same after an install
  };
  const Case cases[] = {
      {"a flag added", "/opt/kiv/bin/owl hook stop --no-wake",
       "/opt/kiv/bin/owl hook stop --no-wake"},
      {"a redirection", "/opt/kiv/bin/owl hook stop 2>/dev/null",
       "/opt/kiv/bin/owl hook stop 2>/dev/null"},
      {"an owl elsewhere, edited", "'/old place/owl' hook stop --no-wake",
       "/opt/kiv/bin/owl hook stop --no-wake"},
  };
  for (const Case& c : cases) {
    const std::string original = std::string("{\n  \"hooks\": {\n    \"Stop\": [\n      {\n") +
                                 "        \"hooks\": [\n          {\n" +
                                 "            \"type\": \"command\",\n" +
                                 "            \"command\": " + nlohmann::json(c.command).dump() +
                                 "\n          }\n        ]\n      }\n    ]\n  }\n}\n";
    const auto installed = edit_hook_settings(original, kOwl, SettingsEdit::Install);
    ASSERT_TRUE(installed) << c.name;
    const auto json = nlohmann::json::parse(installed->text);
    const auto& stop = json["hooks"]["Stop"];
    ASSERT_EQ(stop.size(), 2u) << c.name << ": the edited stop hook and the idle waiter\n"
                               << installed->text;
    EXPECT_EQ(stop[0]["hooks"][0]["command"], c.installed) << c.name;
    EXPECT_EQ(stop[1]["hooks"][0]["command"], "/opt/kiv/bin/owl hook idle") << c.name;
    const auto removed = edit_hook_settings(installed->text, kOwl, SettingsEdit::Remove);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, "{}\n") << c.name << ": the edited hook is owl's too";
  }
}

TEST(EditHookSettings, TheIdleWaiterComesAndGoesWithWake) {
  SettingsOptions no_wake;
  no_wake.wake = false;
  const auto without = edit_hook_settings(std::nullopt, kOwl, SettingsEdit::Install, no_wake);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->text.find("hook idle"), std::string::npos);
  EXPECT_NE(without->text.find("hook stop"), std::string::npos);

  const auto with = edit_hook_settings(without->text, kOwl, SettingsEdit::Install);
  ASSERT_TRUE(with);
  const auto json = nlohmann::json::parse(with->text);
  const auto& idle = json["hooks"]["Stop"][1]["hooks"][0];
  EXPECT_EQ(idle["command"], "/opt/kiv/bin/owl hook idle");
  EXPECT_EQ(idle["async"], true);
  EXPECT_EQ(idle["asyncRewake"], true);
  EXPECT_EQ(idle["timeout"], kIdleHookTimeout);

  // Asked again without it, an install takes it out and leaves the rest.
  const auto again = edit_hook_settings(with->text, kOwl, SettingsEdit::Install, no_wake);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, without->text);

  // A waiter the user made synchronous would hold every stop: the two keys
  // that put it in the background come back; the user's timeout stays.
  std::string edited = with->text;
  edited.replace(edited.find("\"async\": true"), 13, "\"async\": false");
  edited.replace(edited.find("\"timeout\": 86400"), 16, "\"timeout\": 600");
  const auto mended = edit_hook_settings(edited, kOwl, SettingsEdit::Install);
  ASSERT_TRUE(mended);
  const auto waiter = nlohmann::json::parse(mended->text)["hooks"]["Stop"][1]["hooks"][0];
  EXPECT_EQ(waiter["async"], true);
  EXPECT_EQ(waiter["timeout"], 600);
}

TEST(EditHookSettings, RefusesDeepNestingWithAReasonAndKeepsHugeNumbers) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const auto refused = edit_hook_settings(deep, kOwl, SettingsEdit::Install);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("nested deeper than"), std::string::npos) << refused.error();
  const auto nested = edit_hook_settings("{\"a\": " + deep + "}", kOwl, SettingsEdit::Install);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("line 1, column"), std::string::npos) << nested.error();

  const auto huge = edit_hook_settings(std::string("{\"n\": 1e400}"), kOwl, SettingsEdit::Install);
  ASSERT_TRUE(huge) << huge.error();
  EXPECT_NE(huge->text.find("1e400"), std::string::npos);
}

TEST(EditMcpServers, KivHomeAndTheProjectsLocalScope) {
  SettingsOptions options;
  options.kiv_home = "/srv/kiv home";
  const auto with_home = edit_mcp_servers(std::nullopt, kOwl, SettingsEdit::Install, options);
  ASSERT_TRUE(with_home);
  auto json = nlohmann::json::parse(with_home->text);
  EXPECT_EQ(json["mcpServers"]["owl"]["env"]["KIV_HOME"], "/srv/kiv home");

  // A user's env keeps its other variables; KIV_HOME is set in it.
  const std::string user_env =
      "{\"mcpServers\": {\"owl\": {\"command\": \"/x/owl\", \"args\": [\"mcp\"], "
      "\"env\": {\"TERM\": \"dumb\"}}}}";
  const auto merged = edit_mcp_servers(user_env, kOwl, SettingsEdit::Install, options);
  ASSERT_TRUE(merged);
  json = nlohmann::json::parse(merged->text);
  EXPECT_EQ(json["mcpServers"]["owl"]["env"]["TERM"], "dumb");
  EXPECT_EQ(json["mcpServers"]["owl"]["env"]["KIV_HOME"], "/srv/kiv home");
  EXPECT_EQ(json["mcpServers"]["owl"]["command"], kOwl);

  SettingsOptions local;
  local.local_project = "/home/u/web";
  const std::string claude_json =
      "{\n  \"numStartups\": 3,\n  \"projects\": {\n    \"/home/u/web\": {\n"
      "      \"allowedTools\": []\n    }\n  }\n}\n";
  const auto installed = edit_mcp_servers(claude_json, kOwl, SettingsEdit::Install, local);
  ASSERT_TRUE(installed);
  json = nlohmann::json::parse(installed->text);
  EXPECT_EQ(json["projects"]["/home/u/web"]["mcpServers"]["owl"]["command"], kOwl);
  EXPECT_FALSE(json.contains("mcpServers"));
  const auto removed = edit_mcp_servers(installed->text, kOwl, SettingsEdit::Remove, local);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->text, claude_json);
  // A project the file does not know yet gets its entry.
  const auto fresh =
      edit_mcp_servers(std::string("{\"numStartups\": 3}"), kOwl, SettingsEdit::Install, local);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(
      nlohmann::json::parse(fresh->text)["projects"]["/home/u/web"]["mcpServers"]["owl"]["args"][0],
      "mcp");
}

TEST(RetargetedHookCommand, KeepsTheWordsAfterTheProgram) {
  EXPECT_EQ(retargeted_hook_command("/old/owl hook stop --no-wake", "/new/owl"),
            "/new/owl hook stop --no-wake");
  EXPECT_EQ(retargeted_hook_command("'/a b/owl' hook stop 2>&1", "/new dir/owl"),
            "'/new dir/owl' hook stop 2>&1");
  EXPECT_EQ(retargeted_hook_command("/new/owl hook prompt", "/new/owl"), "/new/owl hook prompt");
}

}  // namespace
}  // namespace kiv
