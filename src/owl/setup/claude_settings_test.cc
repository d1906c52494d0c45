// Editing the host's settings and MCP files: exact resulting texts for a
// table of starting files, idempotence byte for byte, and removal back to
// the original.
#include "owl/setup/claude_settings.h"

#include <gtest/gtest.h>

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

// The five events with owl's groups, as members of "hooks".
std::string our_events() {
  return "    \"SessionStart\": [\n" + group("session-start") + "\n    ],\n" +
         "    \"UserPromptSubmit\": [\n" + group("prompt") + "\n    ],\n" +
         "    \"PostToolUse\": [\n" + group("post-tool", "*") + "\n    ],\n" + "    \"Stop\": [\n" +
         group("stop") + "\n    ],\n" + "    \"SessionEnd\": [\n" + group("session-end") +
         "\n    ]\n";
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
      "\n    ],\n" + "    \"Stop\": [\n" + group("stop") + "\n    ],\n" +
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
      {"not json", "{\n  \"a\": 1,\n  oops\n}\n", "not valid JSON at line 3, column 3"},
      {"cut short", "{\"a\": [1, 2", "not valid JSON at line 1, column 12"},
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
      {"/usr/bin/owl hook prompt --no-wake", "prompt", false},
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
