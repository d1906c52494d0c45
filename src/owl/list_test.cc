// Tests of the list command: order, states, flags, the online rule and the
// pending counts, on real perches and real spools.
#include "owl/list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/process.h"
#include "common/spool/spool.h"
#include "owl/outcomes.h"
#include "support/child_process.h"
#include "support/perch_builder.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::info_json_text;
using kiv::testing::PerchBuilder;
using kiv::testing::write_text;

std::string alive_pid() { return std::to_string(platform::current_process_id()); }
std::string dead_pid() { return std::to_string(kiv::testing::reaped_pid()); }

struct Row {
  std::string id;
  std::uint64_t pending;
  std::string state;
  bool online;
  bool is_live;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << "{" << r.id << ", " << r.pending << ", " << r.state << ", " << r.online << ", "
             << r.is_live << "}";
}

std::vector<Row> rows(const std::vector<AgentEntry>& entries) {
  std::vector<Row> out;
  for (const auto& e : entries) out.push_back({e.id, e.pending, e.state, e.online, e.is_live});
  return out;
}

std::vector<std::string> ids(const std::vector<AgentEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

class ListTest : public kiv::testing::HomeTest {
 protected:
  // A perch with, optionally, a ready marker and an "info.json" text.
  fs::path perch(const std::string& name, bool ready, std::optional<std::string> info) {
    PerchBuilder built(home_.owlery(), name);
    if (ready) built.ready();
    if (info) built.info(*info);
    return built;
  }
};

TEST_F(ListTest, EmptyOwleryListsNothing) {
  ListOutcome outcome = list_result(false, false, true);
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
}

TEST_F(ListTest, PlainFilesAreNotPerches) {
  fs::create_directories(home_.owlery());
  write_text(home_.owlery() / ".registry", "");
  write_text(home_.owlery() / ".session-cache", "x\towl\n");
  write_text(home_.owlery() / "ready", "");
  ListOutcome outcome = list_result(false, false, true);
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
}

TEST_F(ListTest, OwleryThatIsAFileListsNothing) {
  write_text(home_.owlery(), "not a directory");
  ListOutcome outcome = list_result(false, false, true);
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
}

TEST_F(ListTest, SortsByNameBytes) {
  // U+FF21 sorts before U+1F989 in UTF-8, after it in UTF-16 code units.
  for (const char* name : {"alpha", "Zed", "\xF0\x9F\xA6\x89", "Beta", "ab", "\xEF\xBC\xA1", "a",
                           "\xC3\xA9t\xC3\xA9", "_x", "0"}) {
    perch(name, true, std::nullopt);
  }
  perch("offline-b", false, info_json_text(dead_pid(), "listener"));
  perch("offline-A", false, info_json_text(dead_pid(), "capsule"));
  ListOutcome outcome = list_result(false, false, false);
  EXPECT_EQ(ids(outcome.online),
            (std::vector<std::string>{"0", "Beta", "Zed", "_x", "a", "ab", "alpha",
                                      "\xC3\xA9t\xC3\xA9", "\xEF\xBC\xA1", "\xF0\x9F\xA6\x89"}));
  EXPECT_EQ(ids(outcome.offline), (std::vector<std::string>{"offline-A", "offline-b"}));
}

// One perch per case, listed alone under the given flags.
struct StateCase {
  const char* name;
  bool ready;
  std::optional<std::string> info;  // "info.json" text, or none
  bool online_only, live_only, include_psyche;
  std::optional<Row> expected;  // nothing: left out (id is filled in)
};

TEST_F(ListTest, StatesFlagsAndTheOnlineRule) {
  auto info = [](const std::string& pid, const std::string& state,
                 const std::string& parent = "null") {
    return std::optional<std::string>(info_json_text(pid, state, parent));
  };
  const std::string alive = alive_pid();
  const std::string dead = dead_pid();
  const StateCase cases[] = {
      {"listener online", true, info(alive, "listener"), false, false, false,
       Row{"", 0, "listener", true, false}},
      {"capsule online", true, info(alive, "capsule"), false, false, false,
       Row{"", 0, "capsule", true, false}},
      {"live online", true, info(alive, "live"), false, false, false,
       Row{"", 0, "live", true, true}},
      {"psyche left out", true, info(alive, "psyche"), false, false, false, std::nullopt},
      {"psyche included", true, info(alive, "psyche"), false, false, true,
       Row{"", 0, "psyche", true, false}},
      {"spine never", true, info(alive, "spine"), false, false, true, std::nullopt},
      {"touch never", true, info(alive, "touch"), false, false, true, std::nullopt},
      {"working never", true, info(alive, "working"), false, false, true, std::nullopt},
      {"no ready marker, owner running", false, info(alive, "listener"), false, false, false,
       Row{"", 0, "listener", false, false}},
      {"owner gone", true, info(dead, "capsule"), false, false, false,
       Row{"", 0, "capsule", false, false}},
      {"owner gone, parent running", true, info(dead, "listener", alive), false, false, false,
       Row{"", 0, "listener", true, false}},
      {"owner and parent gone", true, info(dead, "listener", dead), false, false, false,
       Row{"", 0, "listener", false, false}},
      {"pid as text", true, info("\"4242\"", "live"), false, false, false,
       Row{"", 0, "live", true, true}},
      {"pid 0", true, info("0", "listener"), false, false, false,
       Row{"", 0, "listener", false, false}},
      {"ready without metadata", true, std::nullopt, false, false, false,
       Row{"", 0, "unknown", true, false}},
      {"unparsable metadata with ready", true, std::optional<std::string>("{not json"), false,
       false, false, Row{"", 0, "unknown", true, false}},
      {"nothing at all", false, std::nullopt, false, false, true, std::nullopt},
      {"unparsable metadata without ready", false, std::optional<std::string>("{"), false, false,
       true, std::nullopt},
      {"online only drops offline", false, info(alive, "live"), true, false, false, std::nullopt},
      {"online only keeps online", true, info(alive, "listener"), true, false, false,
       Row{"", 0, "listener", true, false}},
      {"online only keeps bare ready", true, std::nullopt, true, false, false,
       Row{"", 0, "unknown", true, false}},
      {"live only drops listener", true, info(alive, "listener"), false, true, false, std::nullopt},
      {"live only drops bare ready", true, std::nullopt, false, true, true, std::nullopt},
      {"live only keeps offline live", false, info(dead, "live"), false, true, false,
       Row{"", 0, "live", false, true}},
      {"live only with psyche flag", true, info(alive, "psyche"), false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = perch("owl", c.ready, c.info);
    ListOutcome outcome = list_result(c.online_only, c.live_only, c.include_psyche);
    std::vector<Row> all = rows(outcome.online);
    for (const Row& r : rows(outcome.offline)) all.push_back(r);
    if (!c.expected) {
      EXPECT_TRUE(all.empty()) << ::testing::PrintToString(all);
      EXPECT_FALSE(fs::exists(dir / "spool.db")) << "a left-out perch was touched";
    } else {
      Row expected = *c.expected;
      expected.id = "owl";
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0], expected);
      EXPECT_EQ(outcome.online.size(), expected.online ? 1u : 0u);
    }
    fs::remove_all(dir);
  }
}

TEST_F(ListTest, PendingCountsFollowThePendingRule) {
  perch("owl", true, info_json_text(alive_pid(), "listener"));
  ASSERT_TRUE(enqueue_message("owl", "a", "one", home_.owlery()).has_value());
  ASSERT_TRUE(enqueue_message("owl", "b", "two", home_.owlery()).has_value());
  const std::int64_t now = std::time(nullptr);
  PerchBuilder(home_.owlery(), "owl")
      .message({"x", "y", now, 0, true})           // delivered
      .message({"x", "y", now - 1000, 10, false})  // expired
      .message({"x", "y", now, 100000, false})     // in time
      .message({"x", "y", 0, -5, false});          // never expires
  perch("empty-spool", true, info_json_text(alive_pid(), "capsule"));
  perch("offline", false, info_json_text(alive_pid(), "live"));
  ASSERT_TRUE(enqueue_message("offline", "a", "waiting", home_.owlery()).has_value());

  ListOutcome outcome = list_result(false, false, false);
  EXPECT_EQ(rows(outcome.online), (std::vector<Row>{{"empty-spool", 0, "capsule", true, false},
                                                    {"owl", 4, "listener", true, false}}));
  EXPECT_EQ(rows(outcome.offline), (std::vector<Row>{{"offline", 1, "live", false, true}}));
  // Counting opened (and so created) the spool of every listed perch.
  EXPECT_TRUE(fs::exists(home_.owlery() / "empty-spool" / "spool.db"));
}

TEST_F(ListTest, SpoolThatCannotBeOpenedCountsZero) {
  auto dir = perch("owl", true, info_json_text(alive_pid(), "listener"));
  fs::create_directories(dir / "spool.db");
  ListOutcome outcome = list_result(false, false, false);
  EXPECT_EQ(rows(outcome.online), (std::vector<Row>{{"owl", 0, "listener", true, false}}));
}

TEST_F(ListTest, LinkToADirectoryIsAPerch) {
  auto elsewhere = home_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  write_text(elsewhere / "ready", "");
  fs::create_directories(home_.owlery());
  if (!kiv::testing::make_directory_link(elsewhere, home_.owlery() / "linked"))
    GTEST_SKIP() << "this system cannot make links here (Wine cannot)";
  if (!kiv::testing::make_file_link(home_.root() / "no-such-dir", home_.owlery() / "dangling"))
    GTEST_SKIP() << "this system cannot make links here (Wine cannot)";
  ListOutcome outcome = list_result(false, false, false);
  EXPECT_EQ(rows(outcome.online), (std::vector<Row>{{"linked", 0, "unknown", true, false}}));
}

TEST_F(ListTest, OnlineAndOfflineListsTogether) {
  kiv::testing::ChildProcess child = kiv::testing::ChildProcess::start_sleeper();
  perch("a-online", true, info_json_text(std::to_string(child.pid()), "live"));
  perch("b-offline", false, info_json_text(std::to_string(child.pid()), "listener"));
  perch("c-stale", true, info_json_text(dead_pid(), "capsule"));
  perch("d-bare", true, std::nullopt);
  perch("e-hidden", true, info_json_text(alive_pid(), "working"));
  ListOutcome outcome = list_result(false, false, false);
  EXPECT_EQ(rows(outcome.online), (std::vector<Row>{{"a-online", 0, "live", true, true},
                                                    {"d-bare", 0, "unknown", true, false}}));
  EXPECT_EQ(rows(outcome.offline), (std::vector<Row>{{"b-offline", 0, "listener", false, false},
                                                     {"c-stale", 0, "capsule", false, false}}));
}

}  // namespace
}  // namespace kiv
