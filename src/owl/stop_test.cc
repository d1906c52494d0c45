// Tests of the stop command: processes ended (only children started here),
// perches cleaned or removed, the session cache, single and all mode.
#include "owl/stop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "common/platform/process.h"
#include "owl/stop_test_support.h"
#include "support/child_process.h"
#include "support/file_tree.h"
#include "support/perch_builder.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::ChildProcess;
using kiv::testing::info_json_text;
using kiv::testing::PerchBuilder;
using kiv::testing::read_text;
using kiv::testing::tree_names;
using kiv::testing::write_text;
using stop_test::kCleanedListener;
using stop_test::StopTest;

// Calls stop_result directly, because the fixture's stop() expects a value and would report the
// error as a failure. The refusal comes before the owlery, the cache or its lock is created, so
// the home stays empty.
TEST_F(StopTest, NeitherIdNorAllIsAnErrorThatTouchesNothing) {
  auto result = stop_result(std::nullopt, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "stop requires an ID or --all");
  EXPECT_FALSE(fs::exists(home_.owlery()));
  EXPECT_TRUE(fs::is_empty(home_.home()));
}

// Each round takes a fresh sleeper and a perch that differs only in its pid and state text. A kept
// perch survives the stop, so the round removes it before the next one builds "owl1" again.
TEST_F(StopTest, SingleModeCleansAKeptStateAndEndsTheOwl) {
  for (const char* state : {"listener", "capsule", "live", "psyche", "spine", "touch"}) {
    SCOPED_TRACE(state);
    ChildProcess owl = ChildProcess::start_sleeper();
    auto dir = perch("owl1", info_json_text(std::to_string(owl.pid()), state));
    furnish(dir);
    StopOutcome outcome = stop("owl1", false);
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{"owl1"});
    EXPECT_EQ(outcome.mode, StopMode::Single);
    EXPECT_TRUE(owl.wait_exited(5s)) << "the owl's process still runs";
    // The inbox names sit close to the rule: a.msg, d.msg and ..msg go, while .msg (a bare name
    // without an extension), b.MSG (other case), c.msg.bak, the directory g.msg and sub/f.msg one
    // level down stay. The four markers go; info.json, spool.db and notes.txt stay.
    EXPECT_EQ(tree_names(dir), kCleanedListener);
    fs::remove_all(dir);
  }
}

// A value under an unknown key that no reader converts, however odd, leaves
// the metadata readable: the perch is cleaned and keeps its spool.
TEST_F(StopTest, SingleModeCleansAPerchWhoseMetadataHoldsAnOddSkippedValue) {
  // 1e400, -1e999 and the run of 400 sevens lie beyond the range of a double, and the escapes are
  // surrogates that form no pair. Each value still follows JSON's grammar, so a reader that merely
  // skips it can go on.
  for (const std::string& value :
       {std::string("1e400"), std::string("-1e999"), std::string(400, '7'),
        std::string(R"("\ud800")"), std::string(R"(["\udc00\ud800",{"x":1E+99999}])")}) {
    SCOPED_TRACE(value);
    ChildProcess owl = ChildProcess::start_sleeper();
    // substr(1) drops the opening brace of the usual text, so the result is one object that starts
    // {"extra":1e400, and goes on with the usual keys. Standing first, the odd value has to be
    // passed before the pid and the state are reached.
    auto dir = perch("owl1", "{\"extra\":" + value + "," +
                                 info_json_text(std::to_string(owl.pid()), "listener").substr(1));
    furnish(dir);
    StopOutcome outcome = stop("owl1", false);
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{"owl1"});
    EXPECT_TRUE(owl.wait_exited(5s)) << "the owl's process still runs";
    EXPECT_EQ(tree_names(dir), kCleanedListener);
    fs::remove_all(dir);
  }
}

// Only the "working" perch has its pid acted on. In the other cases the metadata is missing, cut
// short or in an unknown state, and the sleeper must live on although two of them spell out its
// pid.
TEST_F(StopTest, SingleModeRemovesWorkingAndUnreadablePerches) {
  const struct {
    const char* name;
    std::optional<std::string> info;  // "PID" stands for the child's pid
    bool has_process;
  } cases[] = {
      {"working", info_json_text("PID", "working"), true},
      {"no info.json", std::nullopt, false},
      {"info.json that does not parse", std::string("{\"pid\": PID"), false},
      {"state spelled in capitals", info_json_text("PID", "Listener"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess owl = ChildProcess::start_sleeper();
    std::optional<std::string> info = c.info;
    // find() is case-sensitive, so it passes the key "pid" and hits the placeholder: for a child
    // 4242, {"pid": PID becomes {"pid": 4242, still without its closing brace. A text without the
    // placeholder would make replace() throw.
    if (info) info->replace(info->find("PID"), 3, std::to_string(owl.pid()));
    auto dir = perch("owl1", info);
    furnish(dir);
    StopOutcome outcome = stop("owl1", false);
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{"owl1"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    // Where no exit is due, the 100 ms are the time in which a wrongly ended process has to show.
    EXPECT_EQ(owl.wait_exited(c.has_process ? 5s : 100ms), c.has_process);
  }
}

// The added quotes turn the pid into a JSON string, "4242" instead of 4242. The metadata still
// counts as readable, since the listener perch is kept, but a pid of this type names no process.
TEST_F(StopTest, TextPidEndsNoProcessButThePerchIsSettled) {
  ChildProcess bystander = ChildProcess::start_sleeper();
  const std::string text_pid = "\"" + std::to_string(bystander.pid()) + "\"";
  auto kept = perch("kept", info_json_text(text_pid, "listener"));
  furnish(kept);
  auto removed = perch("removed", info_json_text(text_pid, "working"));
  EXPECT_EQ(stop("kept", false).stopped, std::vector<std::string>{"kept"});
  EXPECT_EQ(stop("removed", false).stopped, std::vector<std::string>{"removed"});
  // One wait after both stops covers both perches, since they name the same sleeper.
  EXPECT_FALSE(bystander.wait_exited(200ms)) << "a pid written as text was acted on";
  EXPECT_EQ(tree_names(kept), kCleanedListener);
  EXPECT_FALSE(fs::exists(removed));
}

TEST_F(StopTest, SingleModeWithoutAPerchStillForgetsTheSession) {
  // The lines end in LF, in CRLF and in nothing. Both owl1 lines must go, the last one too
  // although it lacks a newline, and the owl2 line is written back with a plain LF.
  write_cache("a\towl1\nb\towl2\r\nc\towl1");
  StopOutcome outcome = stop("owl1", false);
  EXPECT_EQ(outcome.stopped, std::vector<std::string>{"owl1"});
  EXPECT_EQ(outcome.mode, StopMode::Single);
  EXPECT_FALSE(fs::exists(home_.owlery() / "owl1"));
  EXPECT_EQ(read_text(home_.owlery() / ".session-cache"), "b\towl2\n");
  // The cache and the lock its rewrites take, nothing else.
  EXPECT_EQ(tree_names(home_.owlery()), (std::set<std::string>{".session-cache", ".session-lock"}));
}

TEST_F(StopTest, PerchPathThatIsAFileStays) {
  fs::create_directories(home_.owlery());
  write_text(home_.owlery() / "owl1", "a file, not a perch");
  // Single mode reports the id it was given whatever stands at the path. All mode, tried next,
  // reports the perches it finds, and a plain file is not one.
  EXPECT_EQ(stop("owl1", false).stopped, std::vector<std::string>{"owl1"});
  EXPECT_EQ(read_text(home_.owlery() / "owl1"), "a file, not a perch");
  EXPECT_TRUE(stop(std::nullopt, true).stopped.empty());
  EXPECT_EQ(read_text(home_.owlery() / "owl1"), "a file, not a perch");
}

TEST_F(StopTest, InvalidIdsTouchNothingButTheSessionCache) {
  // What the ids would reach if they were taken as paths.
  auto nested = perch("a", info_json_text("\"none\"", "working"));
  furnish(nested / "b");
  write_text(home_.home() / "escape" / "ready", "");
  // The lock that every rewrite of the cache takes.
  write_text(home_.owlery() / ".session-lock", "");
  // The last id needs its length of 3: without it the string would end at the NUL and become plain
  // "x".
  for (std::string id : std::vector<std::string>{"..", ".", "", "a/b", "a\\b", "a:b", "../escape",
                                                 "/tmp", std::string("x\0y", 3)}) {
    SCOPED_TRACE(::testing::PrintToString(id));
    // Both lines share the key "k", so the first is removed for the id after its tab, not for its
    // key. For the empty id that line is just "k" and a tab.
    write_cache("k\t" + id + "\nk\tother\n");
    // Taken once the cache and its lock exist; otherwise the files that a cache rewrite makes
    // would look like a change.
    const auto before = tree_names(home_.home());
    StopOutcome outcome = stop(id, false);
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{id});
    EXPECT_EQ(outcome.mode, StopMode::Single);
    EXPECT_EQ(tree_names(home_.home()), before);
    EXPECT_EQ(read_text(home_.owlery() / ".session-cache"), "k\tother\n");
  }
}

// The pid is that of the test program itself, so a stop that acted on it would end the run before
// the checks are reached.
TEST_F(StopTest, OwnProcessIsNeverEnded) {
  auto dir =
      perch("self", info_json_text(std::to_string(platform::current_process_id()), "listener"));
  furnish(dir);
  EXPECT_EQ(stop("self", false).stopped, std::vector<std::string>{"self"});
  // Still here, and the perch was settled all the same.
  EXPECT_EQ(tree_names(dir), kCleanedListener);
  // "self" was kept as a listener and still stands, so all mode meets two perches with this pid,
  // one to keep and one to remove.
  perch("self-all", info_json_text(std::to_string(platform::current_process_id()), "working"));
  std::vector<std::string> stopped = stop(std::nullopt, true).stopped;
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"self", "self-all"}));
  EXPECT_FALSE(fs::exists(home_.owlery() / "self-all"));
  fs::remove_all(dir);
}

TEST_F(StopTest, LinkPerchIsRemovedAsALink) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all mode" : "single mode");
    auto elsewhere = home_.root() / "elsewhere";
    write_text(elsewhere / "ready", "x");
    write_text(elsewhere / "keep.txt", "x");
    fs::create_directories(home_.owlery());
    // An inner link to another directory outside the owlery.
    auto outside = home_.root() / "outside";
    write_text(outside / "precious", "x");
    if (!kiv::testing::make_directory_link(outside, elsewhere / "inner-link"))
      GTEST_SKIP() << "this system cannot make links here (Wine cannot)";
    if (!kiv::testing::make_directory_link(elsewhere, home_.owlery() / "linked"))
      GTEST_SKIP() << "this system cannot make links here (Wine cannot)";

    StopOutcome outcome = all ? stop(std::nullopt, true) : stop("linked", false);
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{"linked"});
    // Asked of the link itself: a plain exists() follows it, and would also say false for a link
    // left behind whose target had gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_.owlery() / "linked")));
    // No stop request is written through the link into the directory the
    // perch stands for.
    const std::set<std::string> kept = {"ready", "keep.txt", "inner-link"};
    // The target holds no info.json, so a stop that followed the link would treat it as an
    // unreadable perch and delete its files.
    EXPECT_EQ(tree_names(elsewhere), kept);
    EXPECT_EQ(tree_names(outside), (std::set<std::string>{"precious"}));
    fs::remove_all(elsewhere);
    fs::remove_all(outside);
  }
}

// The text pid names no process, which leaves the removal alone to be tested. It has to unlink
// inbox/link itself, since walking into it would delete "precious" outside.
TEST_F(StopTest, WorkingPerchRemovalKeepsLinkTargets) {
  auto outside = home_.root() / "outside";
  write_text(outside / "precious", "x");
  auto dir = perch("owl1", info_json_text("\"none\"", "working"));
  furnish(dir);
  if (!kiv::testing::make_directory_link(outside, dir / "inbox" / "link"))
    GTEST_SKIP() << "this system cannot make links here (Wine cannot)";
  if (!kiv::testing::make_file_link(outside / "precious", dir / "file-link"))
    GTEST_SKIP() << "this system cannot make links here (Wine cannot)";
  stop("owl1", false);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(tree_names(outside), (std::set<std::string>{"precious"}));
}

TEST_F(StopTest, AllModeWithAnEmptyOwlery) {
  write_cache("a\towl1\n");
  const auto start = std::chrono::steady_clock::now();
  StopOutcome outcome = stop(std::nullopt, true);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(outcome.stopped.empty());
  EXPECT_EQ(outcome.mode, StopMode::All);
  // All mode deletes the cache file, where single mode rewrites it without the lines of the id.
  EXPECT_FALSE(fs::exists(home_.owlery() / ".session-cache"));
  // The pause is taken even when there is no perch to stop. Just a lower bound is checked, so a
  // slow machine cannot fail the test.
  EXPECT_GE(took, 500ms) << "the pause between the two passes was cut short";
}

TEST_F(StopTest, AllModeEndsAPidRecordedDuringThePause) {
  // Both are started before any metadata names them, as owls' processes are.
  ChildProcess first = ChildProcess::start_sleeper();
  ChildProcess late = ChildProcess::start_sleeper();
  auto dir = perch("owl1", info_json_text(std::to_string(first.pid()), "listener"));
  // launch::async gives the stop its own thread. A deferred call would not start before get(), and
  // the wait for the first process would run out.
  auto stopping = std::async(std::launch::async, [this] { return stop(std::nullopt, true); });
  // The first pass has read the perch once its process is gone; the owl then
  // records a new pid, which only a second reading can find.
  ASSERT_TRUE(first.wait_exited(30s)) << "the first pass ended nothing";
  // This write has to land between the two passes; the pause of at least 500 ms leaves the time
  // for it.
  write_text(dir / "info.json", info_json_text(std::to_string(late.pid()), "listener"));
  // Both passes meet owl1, yet its id is listed once.
  EXPECT_EQ(stopping.get().stopped, std::vector<std::string>{"owl1"});
  EXPECT_TRUE(late.wait_exited(5s)) << "the pid recorded during the pause was not ended";
}

TEST_F(StopTest, AllModeWithAnOwleryThatCannotBeListed) {
  // Something other than a directory stands where the owlery should be.
  write_text(home_.owlery(), "not a directory");
  // An owlery that cannot be listed is no error here: stop() expects a value and gets an empty
  // list.
  StopOutcome outcome = stop(std::nullopt, true);
  EXPECT_TRUE(outcome.stopped.empty());
  EXPECT_EQ(outcome.mode, StopMode::All);
  EXPECT_EQ(read_text(home_.owlery()), "not a directory");
}

TEST_F(StopTest, AllModeIgnoresTheIdAndStopsEveryPerch) {
  ChildProcess listener_owl = ChildProcess::start_sleeper();
  ChildProcess working_owl = ChildProcess::start_sleeper();
  ChildProcess bare_owl = ChildProcess::start_sleeper();
  auto kept = perch("kept", info_json_text(std::to_string(listener_owl.pid()), "listener"));
  furnish(kept);
  auto gone = perch("gone", info_json_text(std::to_string(working_owl.pid()), "working"));
  furnish(gone);
  // No metadata: the pid cannot be read, the process stays, the perch goes.
  auto bare = perch("bare", std::nullopt);
  // The number lies outside info.json, where the stop does not look for a pid, so bare_owl
  // outlives its perch.
  write_text(bare / "pid-note", std::to_string(bare_owl.pid()));
  fs::create_directories(home_.owlery());
  write_text(home_.owlery() / ".registry", "registry bytes");
  write_cache("a\tkept\nb\tother\n");

  StopOutcome outcome = stop("named-but-ignored", true);
  EXPECT_EQ(outcome.mode, StopMode::All);
  std::vector<std::string> stopped = outcome.stopped;
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"bare", "gone", "kept"}));

  EXPECT_TRUE(listener_owl.wait_exited(5s));
  EXPECT_TRUE(working_owl.wait_exited(5s));
  EXPECT_FALSE(bare_owl.wait_exited(100ms));
  EXPECT_EQ(tree_names(kept), kCleanedListener);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_FALSE(fs::exists(home_.owlery() / "named-but-ignored"));
  // The whole cache goes, with the line for "other", which has no perch here.
  EXPECT_FALSE(fs::exists(home_.owlery() / ".session-cache"));
  EXPECT_EQ(read_text(home_.owlery() / ".registry"), "registry bytes");
  // The all mode leaves no poison behind in a kept perch either.
  EXPECT_FALSE(fs::exists(kept / "poison"));
}

TEST_F(StopTest, CleanPerchOnAMissingOrEmptyPerch) {
  // Called directly, without the choice between keeping and removing that a stop makes from the
  // metadata. Cleaning must not create the missing directory.
  clean_perch(testing::perch_at(home_.root() / "no-such-perch"));
  EXPECT_FALSE(fs::exists(home_.root() / "no-such-perch"));
  auto dir = perch("bare", std::nullopt);
  fs::create_directories(dir / "ready");  // a directory under a marker's name stays
  clean_perch(testing::perch_at(dir));
  EXPECT_EQ(tree_names(dir), (std::set<std::string>{"ready"}));
}

}  // namespace
}  // namespace kiv
