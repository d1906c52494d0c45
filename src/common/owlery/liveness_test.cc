// Tests of the liveness rules across markers and recorded pids, and of the
// ".has-messages" marker write.
#include "common/owlery/liveness.h"

#include <gtest/gtest.h>

#include "common/owlery/layout.h"
#include "common/owlery/names.h"
#include "support/child_process.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ChildProcess;
using kiv::testing::HomeTest;
using kiv::testing::info_json_text;
using kiv::testing::read_text;
using kiv::testing::write_text;

enum class Ready { None, File, FileWithText, Directory };

// A recorded pid, as the row names it: a running child, a reaped one, or a
// fixed JSON value.
enum class Pid { Running, Gone, Zero, Text, Null, Missing };

// One perch. `info` false: no "info.json" at all; `garbled`: an unreadable one.
struct LiveCase {
  const char* name;
  Ready ready;
  bool info;
  Pid pid;
  Pid parent;
  bool garbled;
  bool perch_is_live;
  bool owner_alive;
};

const LiveCase kLiveCases[] = {
    {"ready_without_info", Ready::File, false, Pid::Missing, Pid::Missing, false, true, false},
    {"ready_unreadable_info", Ready::File, true, Pid::Missing, Pid::Missing, true, true, false},
    {"ready_pid_text", Ready::File, true, Pid::Text, Pid::Null, false, true, false},
    {"ready_pid_text_parent_running", Ready::File, true, Pid::Text, Pid::Running, false, true,
     true},
    {"ready_pid_running", Ready::File, true, Pid::Running, Pid::Null, false, true, true},
    {"ready_pid_running_parent_gone", Ready::File, true, Pid::Running, Pid::Gone, false, true,
     true},
    {"ready_pid_gone_no_parent", Ready::File, true, Pid::Gone, Pid::Null, false, false, false},
    {"ready_pid_gone_parent_key_missing", Ready::File, true, Pid::Gone, Pid::Missing, false, false,
     false},
    {"ready_pid_gone_parent_running", Ready::File, true, Pid::Gone, Pid::Running, false, true,
     true},
    {"ready_pid_gone_parent_gone", Ready::File, true, Pid::Gone, Pid::Gone, false, false, false},
    {"ready_pid_zero", Ready::File, true, Pid::Zero, Pid::Null, false, false, false},
    {"ready_pid_zero_parent_running", Ready::File, true, Pid::Zero, Pid::Running, false, true,
     true},
    {"ready_parent_zero", Ready::File, true, Pid::Gone, Pid::Zero, false, false, false},
    {"ready_with_content", Ready::FileWithText, true, Pid::Running, Pid::Null, false, true, true},
    {"ready_is_a_directory", Ready::Directory, true, Pid::Running, Pid::Null, false, true, true},
    {"no_ready_owner_running", Ready::None, true, Pid::Running, Pid::Running, false, false, true},
    {"no_ready_no_info", Ready::None, false, Pid::Missing, Pid::Missing, false, false, false},
};

class LivenessTest : public HomeTest {
 protected:
  std::string pid_json(Pid pid) {
    switch (pid) {
      case Pid::Running:
        return std::to_string(running_.pid());
      case Pid::Gone:
        return std::to_string(gone_);
      case Pid::Zero:
        return "0";
      case Pid::Text:
        return std::string("\"") + std::to_string(running_.pid()) + "\"";
      case Pid::Null:
      case Pid::Missing:
        return "null";
    }
    return "null";
  }

  std::string info_text(const LiveCase& c) {
    if (c.garbled) return "{\"pid\":";
    std::string text = info_json_text(pid_json(c.pid), "live", pid_json(c.parent));
    if (c.parent == Pid::Missing) {
      const std::string key = ",\"parent_pid\":null";
      text.erase(text.find(key), key.size());
    }
    return text;
  }

  ChildProcess running_ = ChildProcess::start_sleeper();
  std::uint32_t gone_ = kiv::testing::reaped_pid();
};

TEST_F(LivenessTest, MarkersAndPidsTable) {
  for (const auto& c : kLiveCases) {
    SCOPED_TRACE(c.name);
    testing::PerchBuilder perch(home_.owlery(), c.name);
    switch (c.ready) {
      case Ready::None:
        break;
      case Ready::File:
        perch.ready();
        break;
      case Ready::FileWithText:
        perch.file("ready", "up since noon");
        break;
      case Ready::Directory:
        fs::create_directory(names::ready(perch));
        break;
    }
    if (c.info) perch.info(info_text(c));
    EXPECT_EQ(perch_is_live(c.name), c.perch_is_live);
    EXPECT_EQ(perch_is_live(perch.perch()), c.perch_is_live);
    EXPECT_EQ(owner_alive(perch.perch()), c.owner_alive);
  }
}

TEST_F(LivenessTest, PerchesThatDoNotExistOrCannotExist) {
  EXPECT_FALSE(perch_is_live("nobody"));
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "a:b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(perch_is_live(id));
  }
  EXPECT_FALSE(owner_alive(testing::perch_at(home_.owlery() / "nobody")));
}

TEST_F(LivenessTest, ProcessAliveFollowsTheChild) {
  EXPECT_TRUE(process_alive(running_.pid()));
  EXPECT_FALSE(process_alive(gone_));
  EXPECT_FALSE(process_alive(0));
  running_.stop();
  EXPECT_FALSE(process_alive(running_.pid()));
}

class TouchHasMessagesTest : public HomeTest {};

TEST_F(TouchHasMessagesTest, CreatesOrEmptiesTheMarker) {
  const auto perch = home_.make_perch("bob");
  touch_has_messages("bob");
  EXPECT_TRUE(fs::is_regular_file(names::has_messages(perch)));
  EXPECT_EQ(read_text(names::has_messages(perch)), "");
  write_text(names::has_messages(perch), "old text");
  touch_has_messages("bob");
  EXPECT_EQ(fs::file_size(names::has_messages(perch)), 0u);
  write_text(names::has_messages(perch), "old text");
  touch_has_messages(testing::perch_at(perch));
  EXPECT_EQ(fs::file_size(names::has_messages(perch)), 0u);
}

TEST_F(TouchHasMessagesTest, NeverCreatesAPerch) {
  touch_has_messages("ghost");
  EXPECT_FALSE(fs::exists(home_.owlery() / "ghost"));
  touch_has_messages(testing::perch_at(home_.owlery() / "ghost2"));
  EXPECT_FALSE(fs::exists(home_.owlery() / "ghost2"));
  touch_has_messages("..");
  touch_has_messages("a/b");
  EXPECT_FALSE(fs::exists(names::has_messages(home_.owlery())));
  EXPECT_FALSE(fs::exists(names::has_messages(home_.home())));
}

TEST_F(TouchHasMessagesTest, FailuresAreIgnored) {
  const auto perch = home_.make_perch("odd");
  fs::create_directory(names::has_messages(perch));
  touch_has_messages("odd");
  EXPECT_TRUE(fs::is_directory(names::has_messages(perch)));
  write_text(home_.owlery() / "file_perch", "x");
  touch_has_messages("file_perch");
  EXPECT_EQ(read_text(home_.owlery() / "file_perch"), "x");
}

}  // namespace
}  // namespace kiv
